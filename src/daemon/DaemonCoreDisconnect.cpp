// The disconnect workflow and the teardown step it shares with the profile
// commands, the re-verification and the server's requests.
#include "backend/BackendClient.h"
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"
#include "platform/ProcessExitDescriptor.h"
#include "tunnel/TunnelEngine.h"

#include <cerrno>
#include <cstring>

namespace tessaron {

// Shared refusal text for the workflows that stop once shutdown has begun.
const char* const DaemonCore::shuttingDownText = "The daemon is shutting down.";

// Local accounts may take down only tunnels the owner rule lets them touch.
asio::awaitable<PipeResponse> DaemonCore::cmdDisconnect(std::string username, std::optional<std::string> profileName) {
    return disconnect(std::move(username), std::move(profileName), true);
}

// A labelled caller skips the ownership checks for a named profile; without a name, the primary
// tunnel's owner is still checked against the label.
asio::awaitable<PipeResponse> DaemonCore::disconnectAsLabel(std::string label, std::optional<std::string> profileName) {
    return disconnect(std::move(label), std::move(profileName), false);
}

asio::awaitable<PipeResponse> DaemonCore::disconnect(std::string requester, std::optional<std::string> profileName,
                                                     bool localAccount) {
    static constexpr const char* notAuthorized = "Not authorized to disconnect another user's tunnel.";
    std::string name;
    std::optional<TunnelEntry> entry;
    if (profileName) {
        name = *profileName;
        // Another account's tunnel is refused before anything is waited
        // for; work on one's own under way ends first, and a teardown that
        // came first leaves nothing to take down.
        entry = state_.entry(name);
        // Checked before waiting so another account's tunnel is refused at once instead of after
        // its work finishes.
        if (entry && localAccount && !ownerRuleAllows(entry->user, requester))
            co_return PipeResponse::fail(notAuthorized);
        // The wait may end with the tunnel gone, or with it brought up again by someone else, so
        // the entry is read afresh and checked again.
        entry = co_await awaitTunnelTurn(name);
        if (!entry) co_return PipeResponse::fail("Tunnel '" + name + "' is not active.");
        if (localAccount && !ownerRuleAllows(entry->user, requester)) co_return PipeResponse::fail(notAuthorized);
    } else {
        // The primary tunnel can be taken down while its turn is awaited; the loop then moves to
        // whichever tunnel is primary next, until none is left.
        for (;;) {
            const auto primary = state_.primaryTunnel();
            if (!primary) co_return PipeResponse::fail("No tunnel is currently active.");
            name = primary->first;
            if (!ownerRuleAllows(primary->second.user, requester)) co_return PipeResponse::fail(notAuthorized);
            entry = co_await awaitTunnelTurn(name);
            if (entry) break;
        }
        if (!ownerRuleAllows(entry->user, requester)) co_return PipeResponse::fail(notAuthorized);
    }
    // Marks this teardown as under way for the owner's profile, so later work on it waits for this
    // one.
    ProfileTurn turn(inFlight_, strand_, ProfileKey{entry->user, name}, requester);
    const bool wentDown = co_await tunnelDown(name);
    // False only when shutdown began, so the tunnel is left recorded as up.
    if (!wentDown) co_return PipeResponse::fail(shuttingDownText);
    state_.setDisconnected(name);
    // With a named profile the event names the requester; otherwise it names the tunnel's owner.
    startDisconnectEvent(profileName ? requester : entry->user, name);
    co_return PipeResponse::ok();
}

// Dropping the watch first keeps the process exit caused by this teardown from being handled as an
// unexpected end.
asio::awaitable<bool> DaemonCore::tunnelDown(std::string profile) {
    if (shuttingDown()) co_return false;
    // Its own end is no surprise.
    forgetTunnelProcess(profile);
    const std::optional<TunnelEntry> entry = state_.entry(profile);
    auto down = [engine = &engine_, profile] { engine->down(profile, std::nullopt, {}); };
    // The lane is chosen by the owning account, or by the profile name when nothing is recorded.
    co_await lanes_.run(entry ? entry->user : profile, std::move(down));
    co_return true;
}

void DaemonCore::watchTunnelProcess(const std::string& profile, pid_t pid) {
    const int fd = platform::openProcessExitDescriptor(pid);
    if (fd < 0) {
        const int error = errno;
        if (error == ESRCH) {
            // Gone already.
            processWatches_[profile] = ProcessWatch{pid, nullptr};
            spawnFollowUp(strand_, tunnelProcessEnded(profile, pid), "End of tunnel '" + escapedForLog(profile) + "'");
            return;
        }
        // No watch is kept here, so this process's exit is not noticed through this path.
        logError("Could not watch the process of tunnel '" + escapedForLog(profile) + "': " + std::strerror(error));
        return;
    }
    auto exit = std::make_unique<asio::posix::stream_descriptor>(strand_, fd);
    // Bound to the strand through the descriptor's executor. A watch that
    // was forgotten meanwhile ends with an error or finds its entry gone.
    exit->async_wait(asio::posix::stream_descriptor::wait_read, [this, profile, pid](const std::error_code& error) {
        // Erasing or replacing the watch destroys the descriptor, which cancels the wait with an
        // error.
        if (error) return;
        spawnFollowUp(strand_, tunnelProcessEnded(profile, pid), "End of tunnel '" + escapedForLog(profile) + "'");
    });
    // Assigning over an older watch for the same profile destroys its descriptor and ends its
    // wait.
    processWatches_[profile] = ProcessWatch{pid, std::move(exit)};
}

void DaemonCore::forgetTunnelProcess(const std::string& profile) { processWatches_.erase(profile); }

asio::awaitable<void> DaemonCore::tunnelProcessEnded(std::string profile, pid_t pid) {
    const auto it = processWatches_.find(profile);
    // Taken down meanwhile, or a newer run is watched.
    if (it == processWatches_.end() || it->second.pid != pid) co_return;
    processWatches_.erase(it);
    // Left for the next start to clear up: shutdown stops no tunnel.
    if (shuttingDown()) co_return;
    const std::optional<TunnelEntry> entry = co_await awaitTunnelTurn(profile);
    if (!entry) co_return;
    const ProfileTurn turn(inFlight_, strand_, ProfileKey{entry->user, profile}, "");
    co_await removeEndedTunnel(profile, pid);
}

// The engine reports how the process ended, or nothing when the expected run is not the one that
// ended; only then is the tunnel recorded as down.
asio::awaitable<void> DaemonCore::removeEndedTunnel(std::string profile, std::optional<pid_t> expected) {
    const std::optional<TunnelEntry> entry = state_.entry(profile);
    if (!entry) co_return;
    auto cleanUp = [engine = &engine_, profile, expected] { return engine->processEnded(profile, expected); };
    const std::optional<std::string> how = co_await lanes_.run(entry->user, std::move(cleanUp));
    if (!how) co_return;
    log("Tunnel '" + escapedForLog(profile) + "' ended unexpectedly (" + *how + ")");
    state_.setDisconnected(profile);
    startDisconnectEvent(entry->user, profile);
}

// Spawned as a follow-up, so the caller never waits on the server; both address fields are sent
// empty.
void DaemonCore::startDisconnectEvent(const std::string& username, const std::string& tunnel) {
    spawnFollowUp(strand_, backend_.logEvent(state_.clientId().upperText(), "Disconnect", username, tunnel, "", ""),
                  "Disconnect event");
}

} // namespace tessaron
