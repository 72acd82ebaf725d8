// The connect workflow: the only road by which a tunnel comes up. It checks
// the registration, claims what the server staged, chooses the profile,
// refuses address conflicts, starts the tunnel and records it; the connect
// event and the verification follow on their own.
#include <algorithm>
#include <set>

#include "backend/BackendClient.h"
#include "backend/LanIp.h"
#include "daemon/DaemonCore.h"
#include "daemon/OwnerRule.h"
#include "ipc/ProfileNameHelper.h"
#include "tunnel/ConfigManager.h"
#include "tunnel/EndpointLookup.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {

namespace {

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

    std::string tunnel;
    if (profileName) {
        tunnel = *profileName;
    } else {
        const std::vector<std::string> profiles = configs_.profiles(username);
        if (profiles.empty()) co_return PipeResponse::fail("No config found. Please upload a WireGuard .conf file first.");
        tunnel = profiles.front();
    }

    // Work on this account's profile that is under way finishes first; then
    // this connect sees its outcome as any later one would: a delete that
    // came first leaves no profile to connect.
    const ProfileKey key{username, tunnel};
    co_await awaitOwnTurn(key);
    const std::vector<std::string> profiles = configs_.profiles(username);
    if (std::find(profiles.begin(), profiles.end(), tunnel) == profiles.end()) {
        if (!profileName) co_return PipeResponse::fail("No config found. Please upload a WireGuard .conf file first.");
        // Staged, but this account's store has no room for it.
        if (claim.refusal && ProfileNameHelper::isValid(tunnel) && configs_.isStaged(tunnel))
            co_return PipeResponse::fail("Could not claim the pushed profile '" + tunnel + "': " + *claim.refusal);
        if (std::optional<std::string> reason = configs_.refusedPushReason(tunnel))
            co_return PipeResponse::fail(*reason);
        co_return PipeResponse::fail("Profile '" + tunnel + "' not found.");
    }
    // Up already counts only for the account whose profile runs (or a
    // tunnel the daemon started on its own): another account's tunnel of
    // the same name routes that account's profile, not this one. One name is
    // one tunnel, so that account's is never waited for.
    const std::optional<TunnelEntry> running = state_.entry(tunnel);
    if (running && !ownerRuleAllows(running->user, username))
        co_return PipeResponse::fail("A tunnel named '" + tunnel + "' is already up for another account.");
    for (const auto& [other, work] : inFlight_)
        if (other.profile == tunnel && other.account != username && work.connecting)
            co_return PipeResponse::fail("A tunnel named '" + tunnel + "' is being brought up for another account.");
    ProfileTurn turn(inFlight_, strand_, key, username, true);
    std::optional<ProfileTurn> sharedTurn;
    if (const std::optional<ProfileKey> shared = sharedTunnelKey(key))
        sharedTurn.emplace(inFlight_, strand_, *shared, username);
    if (running && !engine_.runningProcess(tunnel)) {
        // Its wireguard-go has gone, its end not yet handled: it starts afresh.
        forgetTunnelProcess(tunnel);
        co_await removeEndedTunnel(tunnel, std::nullopt);
    }
    if (state_.entry(tunnel)) co_return PipeResponse::ok();
    sharedTurn.reset();

    // Tunnels still coming up will route their addresses just the same. One
    // that another account is bringing up is not in this account's status,
    // so a refusal for it says what it is instead of naming it.
    const auto conflictRefusal = [&]() -> std::optional<PipeResponse> {
        std::vector<ActiveTunnel> active;
        std::set<std::string> comingUpForOthers;
        for (const auto& [name, entry] : state_.entries()) active.push_back(asActive(name, entry.user, entry.routes));
        for (const auto& [other, work] : inFlight_) {
            if (other.profile == tunnel || !work.routes) continue;
            active.push_back(asActive(other.profile, work.requester, work.routes));
            if (!ownedByNoAccount(work.requester) && !ownerRuleAllows(work.requester, username))
                comingUpForOthers.insert(other.profile);
        }
        if (!active.empty()) {
            if (std::optional<std::string> conflict = configs_.findAllowedIpsConflict(username, tunnel, active)) {
                if (comingUpForOthers.contains(*conflict))
                    return PipeResponse::fail("AllowedIPs in '" + tunnel +
                                              "' overlap with a tunnel that another account is bringing up. Try "
                                              "again once it is up or has failed.");
                return PipeResponse::fail("AllowedIPs in '" + tunnel + "' overlap with the active tunnel '" +
                                          *conflict + "'. Disconnect '" + *conflict + "' first.");
            }
        }
        if (std::optional<std::string> message =
                configs_.findLocalLanConflict(username, tunnel, state_.getRemoteLanCidrs(tunnel)))
            return PipeResponse::fail(*message, true);
        return std::nullopt;
    };
    // A conflict already there is answered at once, before the lookups.
    if (std::optional<PipeResponse> conflict = conflictRefusal()) co_return *conflict;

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
    // The endpoint names and the address outside the tunnel are looked up
    // before the bring-up holds anything (its networks, a lane): a name
    // server that never answers costs this connect its deadline, and no one
    // else anything.
    const EndpointLookup lookup(strand_.get_inner_executor(), engine_.options());
    EndpointAddresses endpoints;
    try {
        endpoints = co_await lookup.addressesFor(content);
    } catch (const Error& e) {
        failure = e.describe();
    }
    if (failure)
        co_return PipeResponse::fail("Failed to start tunnel: " + *failure + " \u2014 profile '" + tunnel + "'");
    const std::string wanIp = co_await backend_.getWanIp();

    // From the check on to the lane no wait comes between, so what this
    // bring-up routes is seen by every connect after it.
    if (std::optional<PipeResponse> conflict = conflictRefusal()) co_return *conflict;
    turn.bringsUp(TunnelRoutes::ofProfile(content));

    // Shutdown never starts a tunnel.
    if (shuttingDown()) co_return PipeResponse::fail(shuttingDownText);
    TunnelHandle handle;
    bool unrecorded = false;
    try {
        auto up = [engine = &engine_, tunnel, content, endpoints, username] {
            return engine->up(tunnel, content, endpoints, username);
        };
        handle = co_await lanes_.run(username, std::move(up));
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

    // Recorded after the last wait: a status shows it only once it is up.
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
