#pragma once
// The per-profile in-flight guard: one bring-up, teardown or delete of a
// profile at a time.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Runtime.h"
#include "tunnel/TunnelRoutes.h"

namespace tessaron {

// The work under way on one profile's tunnel.
struct ProfileWork {
    std::shared_ptr<asio::steady_timer> ended; // cancelled when it ends
    std::string requester;
    // What a bring-up will route, once its profile has been read; none for a
    // teardown or a delete.
    std::optional<TunnelRoutes> routes;
};
using ProfileWorkTable = std::map<std::string, ProfileWork>;

// Waits, without holding the strand, until no work on profile is under way.
// The caller takes the turn (a ProfileTurn) before its next wait.
inline asio::awaitable<void> awaitProfileTurn(ProfileWorkTable& table, std::string profile) {
    for (auto it = table.find(profile); it != table.end(); it = table.find(profile)) {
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
    ProfileTurn(ProfileWorkTable& table, const Strand& strand, std::string profile, std::string requester)
        : table_(table), profile_(std::move(profile)),
          timer_(std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max())) {
        table_[profile_] = ProfileWork{timer_, std::move(requester), std::nullopt};
    }
    ~ProfileTurn() {
        table_.erase(profile_);
        timer_->cancel();
    }
    ProfileTurn(const ProfileTurn&) = delete;
    ProfileTurn& operator=(const ProfileTurn&) = delete;

    // From here on other connects compare with these routes.
    void bringsUp(TunnelRoutes routes) { table_[profile_].routes = std::move(routes); }

private:
    ProfileWorkTable& table_;
    std::string profile_;
    std::shared_ptr<asio::steady_timer> timer_;
};

} // namespace tessaron
