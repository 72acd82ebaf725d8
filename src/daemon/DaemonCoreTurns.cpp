// The turns of the core's work on profiles and tunnels: whose turn a piece of
// work takes, and what it waits for before it takes it.
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"

namespace tessaron {

bool DaemonCore::turnTaken(const ProfileKey& key) const {
    // A turn also counts as taken when it is held under the empty account, the key
    // handlePendingDelete uses to claim a name for every account.
    return inFlight_.contains(key) || inFlight_.contains(ProfileKey{"", key.profile});
}

std::optional<ProfileKey> DaemonCore::sharedTunnelKey(const ProfileKey& key) const {
    // Looks for another account whose hold on the same profile ownerRuleAllows to cover this one:
    // first the running tunnel's owner, then any other account's in-flight work that is
    // connecting. Returns nullopt otherwise.
    if (const std::optional<TunnelEntry> running = state_.entry(key.profile))
        if (running->user != key.account && ownerRuleAllows(running->user, key.account))
            return ProfileKey{running->user, key.profile};
    for (const auto& [other, work] : inFlight_)
        if (other.profile == key.profile && other.account != key.account && work.connecting &&
            ownerRuleAllows(other.account, key.account))
            return other;
    return std::nullopt;
}

asio::awaitable<void> DaemonCore::awaitOwnTurn(ProfileKey key) {
    for (;;) {
        co_await awaitProfileTurn(inFlight_, key);
        // Checked again after each wait, because the holder may change while waiting; the method
        // returns only once the shared key is free too.
        const std::optional<ProfileKey> shared = sharedTunnelKey(key);
        if (!shared || !turnTaken(*shared)) co_return;
        co_await awaitProfileTurn(inFlight_, *shared);
    }
}

asio::awaitable<std::optional<TunnelEntry>> DaemonCore::awaitTunnelTurn(std::string name) {
    for (;;) {
        // Read again on every pass, since the tunnel may have gone down or changed owner while
        // waiting; nullopt once it is gone.
        std::optional<TunnelEntry> entry = state_.entry(name);
        if (!entry) co_return std::nullopt;
        const ProfileKey key{entry->user, name};
        if (!turnTaken(key)) co_return entry;
        co_await awaitProfileTurn(inFlight_, key);
    }
}

} // namespace tessaron
