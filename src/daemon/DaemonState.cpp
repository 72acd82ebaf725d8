/*
 * Holds the daemon's shared picture: running tunnels keyed by profile name, the registration,
 * settings taken from server replies (heartbeat, gateway, LAN CIDRs, MFA) and when the app was
 * last seen. Each public accessor holds mutex_, and isAllowedToConnect does so through
 * isRegistrationActive, so coroutines and other threads see whole updates. The *Locked helpers
 * expect the lock to be held already; they let buildStatusSnapshot read the tunnel list and the
 * primary tunnel under one lock. Readers get copies, never references into the maps.
 */
#include "daemon/DaemonState.h"

namespace tessaron {

using Lock = std::lock_guard<std::mutex>;

DaemonState::DaemonState(Uuid clientId, bool isActive, const Clock& clock)
    : clock_(clock), clientId_(clientId), isActive_(isActive), lastCheckedUtc_(clock.wallNow()) {}

void DaemonState::setConnected(const std::string& tunnel, const std::string& user,
                               std::optional<TunnelRoutes> routes) {
    Lock lock(mutex_);
    // A reconnect replaces the whole entry: since is reset to now and both verified flags are
    // cleared. reverifyTunnel compares since to tell one run of a tunnel from a newer one.
    active_[tunnel] = TunnelEntry{user, clock_.wallNow(), false, false, std::move(routes)};
}

void DaemonState::setDisconnected(const std::string& tunnel) {
    Lock lock(mutex_);
    active_.erase(tunnel);
}

void DaemonState::setVerified(const std::string& tunnel, bool viaGateway) {
    Lock lock(mutex_);
    auto it = active_.find(tunnel);
    // No entry is created here, so a verification that ends after a disconnect changes nothing.
    if (it == active_.end()) return;
    it->second.verified = true;
    it->second.verifiedViaGateway = viaGateway;
}

void DaemonState::setUnverified(const std::string& tunnel) {
    Lock lock(mutex_);
    auto it = active_.find(tunnel);
    // verifiedViaGateway is left as it was; reverifyTunnel reads it before it calls this.
    if (it != active_.end()) it->second.verified = false;
}

bool DaemonState::isVerifiedViaGateway(const std::string& tunnel) const {
    Lock lock(mutex_);
    auto it = active_.find(tunnel);
    return it != active_.end() && it->second.verifiedViaGateway;
}

std::optional<TunnelEntry> DaemonState::entry(const std::string& tunnel) const {
    Lock lock(mutex_);
    auto it = active_.find(tunnel);
    if (it == active_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, TunnelEntry>> DaemonState::entries() const {
    Lock lock(mutex_);
    return {active_.begin(), active_.end()};
}

bool DaemonState::isConnected(const std::optional<std::string>& tunnel) const {
    Lock lock(mutex_);
    // With no name, this asks whether any tunnel at all is up.
    return tunnel ? active_.count(*tunnel) != 0 : !active_.empty();
}

std::vector<ConnectedTunnelInfo> DaemonState::allConnectedLocked() const {
    std::vector<ConnectedTunnelInfo> out;
    out.reserve(active_.size());
    for (const auto& [name, entry] : active_)
        out.push_back(ConnectedTunnelInfo{name, entry.verified, entry.user, iso8601Utc(entry.since)});
    return out;
}

std::vector<ConnectedTunnelInfo> DaemonState::allConnected() const {
    Lock lock(mutex_);
    return allConnectedLocked();
}

std::optional<std::pair<std::string, TunnelEntry>> DaemonState::primaryLocked(
    const std::optional<std::string>& preferred) const {
    // The primary tunnel is the preferred name if it is running, then the server's profile, then
    // the first entry in active_'s order. For example, with "home" and "office" running, the
    // server profile "office" and no preferred name, the result is "office".
    if (active_.empty()) return std::nullopt;
    if (preferred) {
        if (auto it = active_.find(*preferred); it != active_.end()) return *it;
    }
    if (serverProfileName_) {
        if (auto it = active_.find(*serverProfileName_); it != active_.end()) return *it;
    }
    return *active_.begin();
}

std::optional<std::pair<std::string, TunnelEntry>> DaemonState::primaryTunnel(
    const std::optional<std::string>& preferred) const {
    Lock lock(mutex_);
    return primaryLocked(preferred);
}

void DaemonState::updateRegistration(bool isActive) {
    Lock lock(mutex_);
    isActive_ = isActive;
    lastCheckedUtc_ = clock_.wallNow();
}

bool DaemonState::isRegistrationActive() const {
    Lock lock(mutex_);
    return isActive_;
}

std::chrono::system_clock::time_point DaemonState::lastChecked() const {
    Lock lock(mutex_);
    return lastCheckedUtc_;
}

bool DaemonState::isAllowedToConnect() const { return isRegistrationActive(); }

void DaemonState::setMfaState(MfaState mfa) {
    Lock lock(mutex_);
    mfa_ = std::move(mfa);
}

void DaemonState::setBackendReachable(bool reachable) {
    Lock lock(mutex_);
    backendReachable_ = reachable;
}

std::optional<bool> DaemonState::isBackendReachable() const {
    Lock lock(mutex_);
    return backendReachable_;
}

void DaemonState::markAppSeen() {
    Lock lock(mutex_);
    appLastSeen_ = clock_.steadyNow();
}

bool DaemonState::isAppRunning() const {
    Lock lock(mutex_);
    // Uses the steady clock, so changes to the wall clock do not matter; if the app was never
    // seen, this is false.
    return appLastSeen_ && clock_.steadyNow() - *appLastSeen_ < appRunningWindow;
}

void DaemonState::setUpdateAvailable(bool available) {
    Lock lock(mutex_);
    updateAvailable_ = available;
}

bool DaemonState::getUpdateAvailable() const {
    Lock lock(mutex_);
    return updateAvailable_;
}

void DaemonState::setHeartbeatInterval(int64_t minutes) {
    Lock lock(mutex_);
    // Values below 1 are raised to 1, so 0 or -5 are stored as 1.
    heartbeatIntervalMinutes_ = minutes < 1 ? 1 : minutes;
}

int64_t DaemonState::getHeartbeatInterval() const {
    Lock lock(mutex_);
    return heartbeatIntervalMinutes_;
}

void DaemonState::setServerProfileName(std::optional<std::string> name) {
    Lock lock(mutex_);
    serverProfileName_ = std::move(name);
}

std::optional<std::string> DaemonState::getServerProfileName() const {
    Lock lock(mutex_);
    return serverProfileName_;
}

void DaemonState::setServerGateway(const std::optional<std::string>& vpnIp, int64_t healthPort) {
    Lock lock(mutex_);
    // An empty address counts as none, so gatewayProbe then returns nullopt.
    serverVpnIp_ = vpnIp && !vpnIp->empty() ? vpnIp : std::nullopt;
    serverHealthPort_ = healthPort;
}

void DaemonState::setRemoteLanCidrs(const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs) {
    // Built before taking the lock and swapped in whole. Entries with an empty profile or an empty
    // list are dropped, and when a profile repeats, its last list wins.
    std::map<std::string, std::vector<std::string>> rebuilt;
    for (const auto& [profile, cidrs] : pairs) {
        if (profile.empty() || cidrs.empty()) continue;
        rebuilt[profile] = cidrs;
    }
    Lock lock(mutex_);
    remoteLanCidrsByProfile_ = std::move(rebuilt);
}

std::vector<std::string> DaemonState::getRemoteLanCidrs(const std::string& profile) const {
    Lock lock(mutex_);
    auto it = remoteLanCidrsByProfile_.find(profile);
    return it == remoteLanCidrsByProfile_.end() ? std::vector<std::string>{} : it->second;
}

void DaemonState::setSkipConnectivityCheck(bool skip) {
    Lock lock(mutex_);
    skipConnectivityCheck_ = skip;
}

bool DaemonState::getSkipConnectivityCheck() const {
    Lock lock(mutex_);
    return skipConnectivityCheck_;
}

std::optional<GatewayProbeTarget> DaemonState::gatewayProbe(const std::string& profile) const {
    Lock lock(mutex_);
    // A target exists only for the server's own profile and only when an address is known; the
    // port is passed on unchecked, and probeGatewayUntil checks its range.
    if (!serverVpnIp_ || !serverProfileName_ || *serverProfileName_ != profile) return std::nullopt;
    return GatewayProbeTarget{*serverVpnIp_, serverHealthPort_};
}

// The account name is ignored: every caller gets the same snapshot, and the primary tunnel is
// chosen without a preferred name.
TunnelStatus DaemonState::buildStatusSnapshot(const std::string&) const {
    Lock lock(mutex_);
    TunnelStatus status;
    status.connectedTunnels = allConnectedLocked();
    if (auto primary = primaryLocked(std::nullopt)) {
        status.isConnected = true;
        status.tunnelName = primary->first;
        status.connectedUser = primary->second.user;
        status.connectedSince = iso8601Utc(primary->second.since);
        status.isVerified = primary->second.verified;
    }
    status.registrationIsActive = isActive_;
    status.updateAvailable = updateAvailable_;
    status.mfaRequired = mfa_.required;
    status.mfaAuthorizeUrl = mfa_.authorizeUrl;
    status.mfaSessionExpiresAt = mfa_.sessionExpiresAt;
    status.mfaEnrollmentOpen = mfa_.enrollmentOpen;
    status.mfaEnrollmentUri = mfa_.enrollmentUri;
    status.mfaApproveNumber = mfa_.approveNumber;
    status.backendReachable = backendReachable_;
    return status;
}

} // namespace tessaron
