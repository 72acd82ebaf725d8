// The disconnect workflow and the teardown step it shares with the profile
// commands, the re-verification and the server's requests.
#include "backend/BackendClient.h"
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {

const char* const DaemonCore::shuttingDownText = "The daemon is shutting down.";

asio::awaitable<PipeResponse> DaemonCore::cmdDisconnect(std::string username, std::optional<std::string> profileName) {
    return disconnect(std::move(username), std::move(profileName), true);
}

asio::awaitable<PipeResponse> DaemonCore::disconnectAsLabel(std::string label, std::optional<std::string> profileName) {
    return disconnect(std::move(label), std::move(profileName), false);
}

asio::awaitable<PipeResponse> DaemonCore::disconnect(std::string requester, std::optional<std::string> profileName,
                                                     bool localAccount) {
    static constexpr const char* notAuthorized = "Not authorized to disconnect another user's tunnel.";
    if (profileName) {
        const std::string& name = *profileName;
        const std::optional<TunnelEntry> entry = state_.entry(name);
        if (!entry) co_return PipeResponse::fail("Tunnel '" + name + "' is not active.");
        if (localAccount && !ownerRuleAllows(entry->user, requester)) co_return PipeResponse::fail(notAuthorized);
        const bool wentDown = co_await tunnelDown(name);
        if (!wentDown) co_return PipeResponse::fail(shuttingDownText);
        state_.setDisconnected(name);
        startDisconnectEvent(requester, name);
        co_return PipeResponse::ok();
    }

    const auto primary = state_.primaryTunnel();
    if (!primary) co_return PipeResponse::fail("No tunnel is currently active.");
    const auto& [name, entry] = *primary;
    if (!ownerRuleAllows(entry.user, requester)) co_return PipeResponse::fail(notAuthorized);
    const bool wentDown = co_await tunnelDown(name);
    if (!wentDown) co_return PipeResponse::fail(shuttingDownText);
    state_.setDisconnected(name);
    startDisconnectEvent(entry.user, name);
    co_return PipeResponse::ok();
}

asio::awaitable<bool> DaemonCore::tunnelDown(std::string profile) {
    if (shuttingDown()) co_return false;
    engine_.down(profile, std::nullopt, {});
    co_return true;
}

void DaemonCore::startDisconnectEvent(const std::string& username, const std::string& tunnel) {
    spawnFollowUp(strand_, backend_.logEvent(state_.clientId().upperText(), "Disconnect", username, tunnel, "", ""),
                  "Disconnect event");
}

} // namespace tessaron
