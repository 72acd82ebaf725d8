// The profile commands: an upload into the requester's own store, the
// listing that first claims what the server staged, and the delete.
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"
#include "ipc/ProfileNameHelper.h"
#include "ipc/UnicodeText.h"
#include "tunnel/ConfigManager.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileValues.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {

asio::awaitable<PipeResponse> DaemonCore::cmdUploadConfig(std::string username, std::optional<std::string> profileName,
                                                          std::optional<std::string> content) {
    if (!content || content->empty()) co_return PipeResponse::fail("Config content is required.");
    if (std::optional<std::string> refusal = ProfileNameHelper::refusal(profileName.value_or("")))
        co_return PipeResponse::fail(*refusal);
    if (std::optional<std::string> reason = ConfigValidation::validateContent(*content))
        co_return PipeResponse::fail(*reason);
    // A value wireguard-go or ip would refuse would fail every connect.
    if (std::optional<std::string> reason = invalidProfileValue(decodeUtf8Lossy(*content)))
        co_return PipeResponse::fail(*reason);
    std::optional<std::string> failure;
    try {
        // Synced, and behind a claim that may be under way: off the core.
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        auto save = [this, username, name = *profileName, text = *content] {
            configs_.saveConfig(username, name, text, false);
        };
        co_await offload(blockingPool_, std::move(save));
    } catch (const Error& e) {
        failure = e.describe();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return PipeResponse::fail(*failure);
    co_return PipeResponse::ok();
}

asio::awaitable<PipeResponse> DaemonCore::cmdGetConfigInfo(std::string username) {
    std::vector<std::string> staged = configs_.stagedProfileNames();
    co_await claimStaged(username);
    co_await reconnectIfReplaced(username, std::move(staged));
    ConfigInfo info;
    info.profiles = configs_.profiles(username);
    info.hasConfig = !info.profiles.empty();
    if (info.hasConfig) {
        info.tunnelName = info.profiles.front();
        info.fileName = info.profiles.front() + ".conf";
    }
    co_return PipeResponse::ok(info);
}

asio::awaitable<void> DaemonCore::reconnectIfReplaced(std::string username, std::vector<std::string> stagedNames) {
    for (const std::string& name : stagedNames) {
        if (!state_.isConnected(name)) continue;
        const std::optional<TunnelEntry> entry = co_await awaitTunnelTurn(name);
        if (!entry) continue;
        {
            // The new content takes effect only through a new start; no
            // disconnect event, since the reconnect sends its own connect
            // event.
            const ProfileTurn turn(inFlight_, strand_, ProfileKey{entry->user, name}, username);
            const bool wentDown = co_await tunnelDown(name);
            if (!wentDown) co_return;
            state_.setDisconnected(name);
        }
        co_await cmdConnect(username, name);
    }
}

asio::awaitable<PipeResponse> DaemonCore::cmdDeleteProfile(std::string username, std::optional<std::string> profileName) {
    // A name stored before the rule grew stricter can still be deleted.
    if (!profileName || !ProfileNameHelper::isStoredName(*profileName))
        co_return PipeResponse::fail("Invalid profile name.");
    const std::string name = *profileName;
    if (configs_.isManaged(username, name))
        co_return PipeResponse::fail("'" + name + "' is managed by the administrator.");
    // A connect of the same profile under way finishes first: the delete
    // then takes its tunnel down with it. Another account's work on a
    // profile of the same name is not waited for, and its tunnel stays up.
    const ProfileKey key{username, name};
    co_await awaitOwnTurn(key);
    const ProfileTurn turn(inFlight_, strand_, key, username);
    std::optional<ProfileTurn> sharedTurn;
    if (const std::optional<ProfileKey> shared = sharedTunnelKey(key))
        sharedTurn.emplace(inFlight_, strand_, *shared, username);
    const std::optional<TunnelEntry> entry = state_.entry(name);
    if (entry && ownerRuleAllows(entry->user, username)) {
        const bool wentDown = co_await tunnelDown(name);
        if (!wentDown) co_return PipeResponse::fail(shuttingDownText);
        state_.setDisconnected(name);
        startDisconnectEvent(username, name);
    }
    auto remove = [this, username, name] { return configs_.deleteUserProfile(username, name); };
    const bool removed = co_await offload(blockingPool_, std::move(remove));
    if (!removed) co_return PipeResponse::fail("Profile '" + name + "' not found.");
    co_return PipeResponse::ok();
}

asio::awaitable<ClaimOutcome> DaemonCore::claimStaged(std::string username) {
    // Up to a thousand profiles sealed and synced: off the core.
    auto claim = [this, username] { return configs_.claimStagedConfig(username); };
    ClaimOutcome outcome = co_await offload(blockingPool_, std::move(claim));
    for (const auto& [name, reason] : outcome.refused)
        logError("Refused the pushed profile " + quotedForLog(name) + ": " + escapedForLog(reason));
    co_return outcome;
}

std::optional<std::string> DaemonCore::refusedStoredProfile(const std::string& username, const std::string& profile,
                                                            const std::string& content) {
    // Stored before uploads were checked so, or written into the store by
    // hand: it would fail, or come up other than it reads.
    std::optional<std::string> reason = invalidProfileValue(content);
    if (!reason) return std::nullopt;
    // Each account's refusals, told once; the set is bounded.
    constexpr size_t keptRefusals = 4096;
    if (loggedRefusals_.size() >= keptRefusals) loggedRefusals_.clear();
    if (loggedRefusals_.emplace(username, profile, *reason).second)
        logError("Refused the stored profile " + quotedForLog(profile) + " of " + quotedForLog(username) + ": " +
                 escapedForLog(*reason));
    return reason;
}

} // namespace tessaron
