// Keeping the service state's picture of running tunnels true: adoption of
// the tunnels an earlier process left running, the verification after a
// connect, and the re-verification after a network change or wake.
#include "backend/Verifier.h"
#include "daemon/DaemonCore.h"
#include "daemon/LoopWaiter.h"
#include "daemon/OwnerRule.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/UapiClient.h"

namespace tessaron {

asio::awaitable<void> DaemonCore::reconcileActiveTunnels() {
    // Adopted tunnels stay unverified until the next re-verification. Each
    // goes back to the owner its marker names, with the routes it came up
    // with; markers of earlier versions name neither.
    for (const auto& [profile, iface] : engine_.reconcile()) {
        const std::optional<TunnelMarker> marker = engine_.readMarker(profile);
        state_.setConnected(profile, marker && marker->owner ? *marker->owner : std::string(kAdoptedOwner),
                            marker ? marker->routes : std::nullopt);
        // Not our child, but its end is seen all the same.
        if (const std::optional<pid_t> pid = engine_.runningProcess(profile)) watchTunnelProcess(profile, *pid);
    }
    co_return;
}

asio::awaitable<bool> DaemonCore::probeGatewayUntil(GatewayProbeTarget gateway,
                                                    std::chrono::steady_clock::time_point deadline) {
    const double timeoutSeconds = std::chrono::duration<double>(tunnelTimings_.gatewayProbeTimeout).count();
    // A pause cut short goes on as if it had run out; only shutdown ends the
    // loop before its deadline.
    while (clock_.steadyNow() < deadline && !waiter_.stopped()) {
        // A port no listener can have never answers.
        const bool portUsable = gateway.healthPort >= 1 && gateway.healthPort <= 65535;
        bool healthy = false;
        if (portUsable)
            healthy = co_await Verifier::probeGatewayHealth(blockingPool_, gateway.vpnIp,
                                                            static_cast<int>(gateway.healthPort), timeoutSeconds);
        if (healthy) co_return true;
        co_await waiter_.pause(tunnelTimings_.pauseAfterFailedProbe);
    }
    co_return false;
}

bool DaemonCore::handshakeIsFresh(const std::string& iface) const {
    const std::optional<int64_t> epoch = UapiClient::latestHandshakeEpoch(iface, engine_.uapiOptions());
    if (!epoch || *epoch < 1) return false;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    return now - *epoch <= TunnelLimits::freshHandshakeSeconds;
}

asio::awaitable<void> DaemonCore::verifyAfterConnect(std::string tunnel, std::string iface) {
    if (state_.getSkipConnectivityCheck()) {
        state_.setVerified(tunnel, false);
        co_return;
    }
    if (const std::optional<GatewayProbeTarget> gateway = state_.gatewayProbe(tunnel)) {
        const auto deadline = saturatingAdd(clock_.steadyNow(), tunnelTimings_.gatewayProbeWindow);
        const bool answered = co_await probeGatewayUntil(*gateway, deadline);
        if (answered) {
            state_.setVerified(tunnel, true);
            co_return;
        }
    }
    for (int readings = 0; readings < TunnelLimits::handshakeReadingsAfterConnect;) {
        // Gone meanwhile: nothing left to verify.
        if (!state_.isConnected(tunnel)) co_return;
        if (handshakeIsFresh(iface)) {
            state_.setVerified(tunnel, false);
            co_return;
        }
        co_await waiter_.pause(tunnelTimings_.pauseAfterStaleHandshake);
        ++readings;
    }
}

asio::awaitable<void> DaemonCore::reverifyActiveTunnels() {
    const std::vector<ConnectedTunnelInfo> tunnels = state_.allConnected();
    if (tunnels.empty()) co_return;
    const auto deadline = saturatingAdd(clock_.steadyNow(), tunnelTimings_.gatewayProbeWindow);
    for (const ConnectedTunnelInfo& tunnel : tunnels) co_await reverifyTunnel(tunnel, deadline);
}

asio::awaitable<void> DaemonCore::reverifyTunnel(ConnectedTunnelInfo tunnel,
                                                 std::chrono::steady_clock::time_point deadline) {
    const std::string& name = tunnel.name;
    const bool wasVerifiedViaGateway = state_.isVerifiedViaGateway(name);
    // Which run of the tunnel is probed: a teardown must never hit a newer
    // one started while the gateway was being asked.
    const std::optional<TunnelEntry> probed = state_.entry(name);
    const std::optional<GatewayProbeTarget> gateway = state_.gatewayProbe(name);
    state_.setUnverified(name);

    if (gateway) {
        const bool answered = co_await probeGatewayUntil(*gateway, deadline);
        if (answered) {
            state_.setVerified(name, true);
            co_return;
        }
        // A probe loop ended by shutdown is no silent gateway, and no tunnel
        // is stopped on the way out.
        if (shuttingDown()) co_return;
        if (wasVerifiedViaGateway) {
            if (!probed) co_return;
            const std::optional<TunnelEntry> current = co_await awaitTunnelTurn(name);
            if (!current || current->since != probed->since) co_return;
            const ProfileTurn turn(inFlight_, strand_, ProfileKey{current->user, name}, "");
            log("Re-verify: tunnel '" + escapedForLog(name) +
                "' gateway unreachable after network change — disconnecting");
            const bool wentDown = co_await tunnelDown(name);
            if (!wentDown) co_return;
            state_.setDisconnected(name);
            startDisconnectEvent(tunnel.connectedUser.value_or(""), name);
            co_return;
        }
    }

    const std::optional<TunnelMarker> marker = engine_.readMarker(name);
    if (!marker) co_return;
    if (handshakeIsFresh(marker->iface)) state_.setVerified(name, false);
}

} // namespace tessaron
