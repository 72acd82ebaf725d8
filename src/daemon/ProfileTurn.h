#pragma once
// The per-profile in-flight guard: one bring-up, teardown or delete of an
// account's profile at a time. A turn belongs to the account whose profile
// it is (for work on a running tunnel, the tunnel's owner), so another
// account's work on a profile of the same name never makes a command wait.
// The daemon's own work on a name for every account at once (the server's
// delete of a profile) runs under the turn of no account, which every
// account's work on that name waits for.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Runtime.h"
#include "tunnel/TunnelRoutes.h"

namespace tessaron {

// Whose profile, and which.
struct ProfileKey {
    std::string account;
    std::string profile;

    auto operator<=>(const ProfileKey&) const = default;
};

// The work under way on one account's profile.
struct ProfileWork {
    std::shared_ptr<asio::steady_timer> ended; // cancelled when it ends
    std::string requester;
    // A connect: its tunnel is to come up under the profile's name.
    bool connecting = false;
    // What a bring-up will route, once its profile has been read; none for a
    // teardown or a delete.
    std::optional<TunnelRoutes> routes;
};
using ProfileWorkTable = std::map<ProfileKey, ProfileWork>;

// Waits, without holding the strand, until no work on the account's profile
// and none of the daemon's own on its name is under way. The caller takes the
// turn (a ProfileTurn) before its next wait.
inline asio::awaitable<void> awaitProfileTurn(ProfileWorkTable& table, ProfileKey key) {
    const ProfileKey everyones{"", key.profile};
    for (;;) {
        auto it = table.find(key);
        if (it == table.end()) it = table.find(everyones);
        if (it == table.end()) co_return;
        const std::shared_ptr<asio::steady_timer> timer = it->second.ended;
        std::error_code ended;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
}

// Waits until no work of any account on a profile of this name is under way,
// for the daemon's own work on the name.
inline asio::awaitable<void> awaitNameIdle(ProfileWorkTable& table, std::string profile) {
    for (;;) {
        auto it = table.begin();
        while (it != table.end() && it->first.profile != profile) ++it;
        if (it == table.end()) co_return;
        const std::shared_ptr<asio::steady_timer> timer = it->second.ended;
        std::error_code ended;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
}

// Holds a profile's turn for as long as it lives; when it goes, all work on
// the same profile that waits meanwhile wakes up. Created and destroyed on
// the core's strand, only once awaitProfileTurn has returned.
class ProfileTurn {
public:
    ProfileTurn(ProfileWorkTable& table, const Strand& strand, ProfileKey key, std::string requester,
                bool connecting = false)
        : table_(table), key_(std::move(key)),
          timer_(std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max())) {
        table_[key_] = ProfileWork{timer_, std::move(requester), connecting, std::nullopt};
    }
    ~ProfileTurn() {
        table_.erase(key_);
        timer_->cancel();
    }
    ProfileTurn(const ProfileTurn&) = delete;
    ProfileTurn& operator=(const ProfileTurn&) = delete;

    // From here on other connects compare with these routes.
    void bringsUp(TunnelRoutes routes) { table_[key_].routes = std::move(routes); }

private:
    ProfileWorkTable& table_;
    ProfileKey key_;
    std::shared_ptr<asio::steady_timer> timer_;
};

} // namespace tessaron
