#pragma once
#include "ipc/Error.h"
#include "platform/NetworkConfigurator.h"
#include "platform/TunnelProcessInspector.h"
#include "tunnel/TunnelMarker.h"
#include "tunnel/UapiClient.h"
#include "tunnel/WireGuardConfig.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaron {

class TunnelEngineError : public Error {
public:
    enum class Kind { spawnFailed, uapiTimeout, wireguardGoMissing, ifaceNameTimeout };
    static TunnelEngineError spawnFailed(const std::string& text);
    static TunnelEngineError uapiTimeout(const std::string& iface);
    static TunnelEngineError wireguardGoMissing(const std::string& expectedAt);
    static TunnelEngineError ifaceNameTimeout();
    Kind kind() const { return kind_; }

private:
    TunnelEngineError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

struct TunnelHandle {
    std::string profile;
    std::string iface;
    int32_t pid = 0;
    std::optional<std::string> endpointHost;
};

struct TunnelEngineOptions {
    std::string runDirectory;                       // markers and interface-name files
    UapiOptions uapi;                               // control sockets of wireguard-go
    std::vector<std::string> wireguardGoCandidates; // tried in order
    std::chrono::milliseconds interfaceNameTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds controlSocketTimeout{std::chrono::seconds(5)};
    HostResolver resolver = systemHostResolver;

    // The installed layout below dataDirectory (its "run" and "bin").
    static TunnelEngineOptions forDataDirectory(const std::string& dataDirectory);
};

// Brings WireGuard tunnels up and down, one wireguard-go process per
// profile, and adopts the tunnels a previous daemon instance left running.
// Synchronous and without a lock: its single caller serialises the calls.
class TunnelEngine {
public:
    TunnelEngine(TunnelEngineOptions options, platform::NetworkConfigurator& network,
                 const platform::TunnelProcessInspector& processes);
    // Tunnels keep running: they outlive the daemon and are adopted later.
    ~TunnelEngine();
    TunnelEngine(const TunnelEngine&) = delete;
    TunnelEngine& operator=(const TunnelEngine&) = delete;

    // owner: who the marker names as the tunnel's owner.
    TunnelHandle up(const std::string& profile, const std::string& config,
                    const std::optional<std::string>& owner = std::nullopt);
    void down(const std::string& profile, const std::optional<std::string>& iface,
              const std::vector<std::string>& searchDomains);
    std::vector<std::pair<std::string, std::string>> reconcile();

    std::optional<TunnelMarker> readMarker(const std::string& profile) const;
    std::string markerPath(const std::string& profile) const;
    std::string interfaceNamePath(const std::string& profile) const;
    // Where the tunnels' control sockets are and how long one exchange may take.
    const UapiOptions& uapiOptions() const { return options_.uapi; }

private:
    std::optional<std::string> wireguardGoPath() const;
    std::optional<std::string> waitForInterfaceName(pid_t pid, const std::string& nameFile) const;
    bool waitForControlSocket(const std::string& iface) const;
    void writeMarker(const TunnelHandle& handle, const std::optional<platform::ProcessIdentity>& identity,
                     const std::optional<std::string>& owner) const;
    void removeMarker(const std::string& profile) const;
    std::optional<TunnelMarker> readMarkerFile(const std::string& path) const;
    bool isTunnelProcess(const TunnelMarker& marker) const;
    void terminateChild(pid_t pid);
    void reapTerminated();

    TunnelEngineOptions options_;
    platform::NetworkConfigurator& network_;
    const platform::TunnelProcessInspector& inspector_;
    std::map<std::string, pid_t> processes_;
    std::vector<pid_t> terminated_; // signalled children not yet reaped
};

} // namespace tessaron
