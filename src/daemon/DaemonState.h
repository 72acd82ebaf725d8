#pragma once
// The daemon's only in-memory record of run-time state: the active tunnels,
// what the management server last said, the update flag, when the app last
// talked to the daemon. It persists nothing. Every public method runs under
// one mutex and never waits on anything else.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "daemon/Uuid.h"
#include "ipc/IpcMessages.h"
#include "tunnel/TunnelRoutes.h"

namespace tessaron {

struct TunnelEntry {
    std::string user; // account name, requester label, or "Unknown" for an adopted tunnel
    std::chrono::system_clock::time_point since;
    bool verified = false;
    bool verifiedViaGateway = false;
    // What the tunnel was brought up with; absent for one adopted from a
    // marker of an earlier version.
    std::optional<TunnelRoutes> routes = std::nullopt;

    bool operator==(const TunnelEntry&) const = default;
};

struct GatewayProbeTarget {
    std::string vpnIp;
    int64_t healthPort = 0;

    bool operator==(const GatewayProbeTarget&) const = default;
};

struct MfaState {
    bool required = false;
    std::optional<std::string> authorizeUrl;
    std::optional<std::string> sessionExpiresAt; // passed through unparsed
    bool enrollmentOpen = false;
    std::optional<std::string> enrollmentUri;
    std::optional<int64_t> approveNumber;
};

class DaemonState {
public:
    // The app counts as running this long after its last command.
    static constexpr std::chrono::seconds appRunningWindow{15};
    static constexpr int64_t defaultHeartbeatIntervalMinutes = 5;
    static constexpr int64_t defaultServerHealthPort = 8443;

    DaemonState(Uuid clientId, bool isActive, const Clock& clock = Clock::system());
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    // Set once at construction; read without the lock.
    const Uuid& clientId() const { return clientId_; }

    void setConnected(const std::string& tunnel, const std::string& user,
                      std::optional<TunnelRoutes> routes = std::nullopt);
    void setDisconnected(const std::string& tunnel);
    void setVerified(const std::string& tunnel, bool viaGateway);
    void setUnverified(const std::string& tunnel);
    bool isVerifiedViaGateway(const std::string& tunnel) const;
    // The tunnel's whole entry; its since tells one run of a profile's
    // tunnel from the next.
    std::optional<TunnelEntry> entry(const std::string& tunnel) const;
    // Every active tunnel with its entry, in the order of allConnected().
    std::vector<std::pair<std::string, TunnelEntry>> entries() const;
    // Without a name: whether any tunnel is active.
    bool isConnected(const std::optional<std::string>& tunnel = std::nullopt) const;
    std::vector<ConnectedTunnelInfo> allConnected() const;
    std::optional<std::pair<std::string, TunnelEntry>> primaryTunnel(
        const std::optional<std::string>& preferred = std::nullopt) const;

    void updateRegistration(bool isActive);
    bool isRegistrationActive() const;
    std::chrono::system_clock::time_point lastChecked() const;
    bool isAllowedToConnect() const;

    void setMfaState(MfaState mfa);
    void setBackendReachable(bool reachable);
    std::optional<bool> isBackendReachable() const;

    void markAppSeen();
    bool isAppRunning() const;

    void setUpdateAvailable(bool available);
    bool getUpdateAvailable() const;

    // Raised to 1 when below; the caller bounds it from above.
    void setHeartbeatInterval(int64_t minutes);
    int64_t getHeartbeatInterval() const;

    void setServerProfileName(std::optional<std::string> name);
    std::optional<std::string> getServerProfileName() const;
    // An absent or empty address clears it; the port is stored either way.
    void setServerGateway(const std::optional<std::string>& vpnIp, int64_t healthPort);
    // Rebuilds the whole map; pairs with an empty name or no ranges are
    // skipped, and a later pair for a name replaces an earlier one.
    void setRemoteLanCidrs(const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs);
    std::vector<std::string> getRemoteLanCidrs(const std::string& profile) const;
    void setSkipConnectivityCheck(bool skip);
    bool getSkipConnectivityCheck() const;
    // Only for the server's own profile, matched case-sensitively.
    std::optional<GatewayProbeTarget> gatewayProbe(const std::string& profile) const;

    // The user-independent part of the status; the profile, staged-profile,
    // auto-connect and server-address fields keep their defaults.
    TunnelStatus buildStatusSnapshot(const std::string& username) const;

private:
    std::optional<std::pair<std::string, TunnelEntry>> primaryLocked(const std::optional<std::string>& preferred) const;
    std::vector<ConnectedTunnelInfo> allConnectedLocked() const;

    const Clock& clock_;
    const Uuid clientId_;
    mutable std::mutex mutex_;
    std::map<std::string, TunnelEntry> active_;
    bool isActive_;
    std::chrono::system_clock::time_point lastCheckedUtc_;
    bool updateAvailable_ = false;
    std::optional<std::string> serverProfileName_;
    std::optional<std::string> serverVpnIp_;
    int64_t serverHealthPort_ = defaultServerHealthPort;
    std::map<std::string, std::vector<std::string>> remoteLanCidrsByProfile_;
    bool skipConnectivityCheck_ = false;
    int64_t heartbeatIntervalMinutes_ = defaultHeartbeatIntervalMinutes;
    std::optional<std::chrono::steady_clock::time_point> appLastSeen_;
    MfaState mfa_;
    std::optional<bool> backendReachable_;
};

} // namespace tessaron
