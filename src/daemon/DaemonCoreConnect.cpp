// The connect workflow: the only road by which a tunnel comes up. It checks
// the registration, claims what the server staged, chooses the profile,
// refuses address conflicts, starts the tunnel and records it; the connect
// event and the verification follow on their own.
#include <algorithm>

#include "backend/BackendClient.h"
#include "backend/LanIp.h"
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"
#include "ipc/ProfileNameHelper.h"
#include "tunnel/ConfigManager.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {

namespace {

using ConnectTable = std::map<std::string, ConnectUnderWay>;

// Holds a profile's place in the table of connects under way for as long as
// it lives; when it goes, every connect of the same profile that waits
// meanwhile wakes up. Created and destroyed on the core's strand.
class InFlight {
public:
    InFlight(ConnectTable& table, const Strand& strand, std::string profile, std::string requester)
        : table_(table), profile_(std::move(profile)),
          timer_(std::make_shared<asio::steady_timer>(strand, std::chrono::steady_clock::time_point::max())) {
        table_[profile_] = ConnectUnderWay{timer_, std::move(requester), std::nullopt};
    }
    ~InFlight() {
        table_.erase(profile_);
        timer_->cancel();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // From here on other connects compare with these routes.
    void bringsUp(TunnelRoutes routes) { table_[profile_].routes = std::move(routes); }

private:
    ConnectTable& table_;
    std::string profile_;
    std::shared_ptr<asio::steady_timer> timer_;
};

// A running tunnel keeps the routes it came up with; one adopted from an
// older marker has none, and its account's profile stands for them.
ActiveTunnel asActive(const std::string& name, const std::string& owner, std::optional<TunnelRoutes> routes) {
    return ActiveTunnel{name, std::move(routes), ownedByNoAccount(owner) ? std::nullopt : std::optional(owner)};
}

std::string notAuthorizedText(const DaemonState& state) {
    return "Not authorized — activate key " + state.clientId().upperText() + " in the admin panel.";
}

} // namespace

asio::awaitable<std::optional<PipeResponse>> DaemonCore::registrationGate() {
    if (state_.isAllowedToConnect()) co_return std::nullopt;
    // A recent "not active" stands; asking again on every click would only
    // load the server.
    if (clock_.wallNow() - state_.lastChecked() < TunnelLimits::registrationAnswerValidity)
        co_return PipeResponse::fail(notAuthorizedText(state_));
    const LiveRegistration live = co_await liveRegister("");
    if (!live.isActive) co_return PipeResponse::fail(live.reason.value_or("Registration server unreachable."));
    if (!*live.isActive) co_return PipeResponse::fail(notAuthorizedText(state_));
    co_return std::nullopt;
}

asio::awaitable<PipeResponse> DaemonCore::cmdConnect(std::string username, std::optional<std::string> profileName) {
    const std::optional<PipeResponse> refusal = co_await registrationGate();
    if (refusal) co_return *refusal;

    const ClaimOutcome claim = co_await claimStaged(username);

    const std::vector<std::string> profiles = configs_.profiles(username);
    std::string tunnel;
    if (profileName) {
        if (std::find(profiles.begin(), profiles.end(), *profileName) == profiles.end()) {
            // Staged, but this account's store has no room for it.
            if (claim.refusal && ProfileNameHelper::isValid(*profileName) && configs_.isStaged(*profileName))
                co_return PipeResponse::fail("Could not claim the pushed profile '" + *profileName +
                                             "': " + *claim.refusal);
            if (std::optional<std::string> reason = configs_.refusedPushReason(*profileName))
                co_return PipeResponse::fail(*reason);
            co_return PipeResponse::fail("Profile '" + *profileName + "' not found.");
        }
        tunnel = *profileName;
    } else {
        if (profiles.empty()) co_return PipeResponse::fail("No config found. Please upload a WireGuard .conf file first.");
        tunnel = profiles.front();
    }

    // A connect of the same profile that is still coming up finishes first;
    // then this one sees its outcome as any later connect would.
    for (auto it = connecting_.find(tunnel); it != connecting_.end(); it = connecting_.find(tunnel)) {
        const std::shared_ptr<asio::steady_timer> timer = it->second.ended;
        std::error_code ended;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    if (state_.isConnected(tunnel) && !engine_.runningProcess(tunnel)) {
        // Its wireguard-go has gone, its end not yet handled: it starts afresh.
        forgetTunnelProcess(tunnel);
        co_await removeEndedTunnel(tunnel, std::nullopt);
    }
    // Up already counts only for the account whose profile runs (or a
    // tunnel the daemon started on its own): another account's tunnel of
    // the same name routes that account's profile, not this one.
    if (const std::optional<TunnelEntry> running = state_.entry(tunnel)) {
        if (!ownerRuleAllows(running->user, username))
            co_return PipeResponse::fail("A tunnel named '" + tunnel + "' is already up for another account.");
        co_return PipeResponse::ok();
    }
    InFlight inFlight(connecting_, strand_, tunnel, username);

    // Tunnels still coming up will route their addresses just the same.
    std::vector<ActiveTunnel> active;
    for (const auto& [name, entry] : state_.entries()) active.push_back(asActive(name, entry.user, entry.routes));
    for (const auto& [name, connect] : connecting_)
        if (name != tunnel) active.push_back(asActive(name, connect.requester, connect.routes));
    if (!active.empty()) {
        if (std::optional<std::string> conflict = configs_.findAllowedIpsConflict(username, tunnel, active))
            co_return PipeResponse::fail("AllowedIPs in '" + tunnel + "' overlap with the active tunnel '" + *conflict +
                                         "'. Disconnect '" + *conflict + "' first.");
    }

    if (std::optional<std::string> message =
            configs_.findLocalLanConflict(username, tunnel, state_.getRemoteLanCidrs(tunnel)))
        co_return PipeResponse::fail(*message, true);

    std::string content;
    std::optional<std::string> failure;
    try {
        content = configs_.decryptedContent(username, tunnel);
    } catch (const Error& e) {
        failure = e.describe();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return PipeResponse::fail(*failure);
    if (std::optional<std::string> reason = refusedStoredProfile(username, tunnel, content))
        co_return PipeResponse::fail(*reason);
    inFlight.bringsUp(TunnelRoutes::ofProfile(content));

    // Taken before the tunnel exists: the address outside it.
    const std::string wanIp = co_await backend_.getWanIp();

    // Shutdown never starts a tunnel.
    if (shuttingDown()) co_return PipeResponse::fail(shuttingDownText);
    // Synchronous: nothing else of the core runs while the tunnel starts.
    TunnelHandle handle;
    bool unrecorded = false;
    try {
        handle = engine_.up(tunnel, content, username);
    } catch (const TunnelEngineError& e) {
        unrecorded = e.kind() == TunnelEngineError::Kind::notRecorded;
        failure = e.describe();
    } catch (const Error& e) {
        failure = e.describe();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A tunnel that could not be recorded says so in its own words, which
    // name it; otherwise, without a name in the request the user may not know
    // which profile it was.
    if (failure)
        co_return PipeResponse::fail(unrecorded ? *failure
                                                : "Failed to start tunnel: " + *failure + " \u2014 profile '" +
                                                      tunnel + "'");

    state_.setConnected(tunnel, username, handle.routes);
    watchTunnelProcess(tunnel, handle.pid);

    spawnFollowUp(strand_, connectEvent(username, tunnel, wanIp), "Connect event");
    spawnFollowUp(strand_, verifyAfterConnect(tunnel, handle.iface),
                  "Verification of '" + escapedForLog(tunnel) + "'");
    co_return PipeResponse::ok();
}

asio::awaitable<void> DaemonCore::connectEvent(std::string username, std::string tunnel, std::string wanIp) {
    // Read now, with the tunnel up.
    const std::string lanIp = getLanIp(routeProbeTarget_);
    co_await backend_.logEvent(state_.clientId().upperText(), "Connect", username, tunnel, lanIp, wanIp);
}

} // namespace tessaron
