#pragma once
#include "ipc/Error.h"
#include "base/HostLookupOptions.h"
#include "platform/NetworkConfigurator.h"
#include "platform/TunnelProcessInspector.h"
#include "tunnel/TunnelMarker.h"
#include "tunnel/TunnelOutput.h"
#include "tunnel/TunnelRoutes.h"
#include "tunnel/UapiClient.h"
#include "tunnel/WireGuardConfig.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaron {

class TunnelEngineError : public Error {
public:
    enum class Kind {
        spawnFailed,
        uapiTimeout,
        wireguardGoMissing,
        ifaceNameTimeout,
        notRecorded,
        endpointUnresolved,
        networkRefused,
    };
    static TunnelEngineError spawnFailed(const std::string& text);
    static TunnelEngineError uapiTimeout(const std::string& iface);
    static TunnelEngineError wireguardGoMissing(const std::string& expectedAt);
    static TunnelEngineError ifaceNameTimeout();
    // The tunnel's marker could not be written; the text is the whole answer
    // to the connect.
    static TunnelEngineError notRecorded(const std::string& profile, const std::string& reason);
    // A peer's endpoint names a host that has no usable address, or none in time.
    static TunnelEngineError endpointUnresolved(const std::string& host);
    // The system refused an address or a route of the tunnel; what names which.
    static TunnelEngineError networkRefused(const std::string& iface, const std::string& what);
    Kind kind() const { return kind_; }

private:
    TunnelEngineError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

// Each endpoint host name of a profile with the address it was looked up at
// (EndpointLookup), in text form.
using EndpointAddresses = std::map<std::string, std::string>;

struct TunnelHandle {
    std::string profile;
    std::string iface;
    int32_t pid = 0;
    std::optional<std::string> endpointHost;
    TunnelRoutes routes = {}; // what it was brought up with
    TunnelDns dns = {};       // what it applies while up
};

struct TunnelEngineOptions {
    std::string runDirectory;                       // markers and interface-name files
    UapiOptions uapi;                               // control sockets of wireguard-go
    std::vector<std::string> wireguardGoCandidates; // tried in order
    std::chrono::milliseconds interfaceNameTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds controlSocketTimeout{std::chrono::seconds(5)};
    // How long a wireguard-go told to end (SIGTERM) has before it is killed.
    std::chrono::milliseconds stopGrace{std::chrono::seconds(2)};
    // Lines of a tunnel's wireguard-go logged per window; the rest are counted.
    unsigned outputLinesPerWindow = 10;
    std::chrono::milliseconds outputWindow{std::chrono::seconds(10)};
    // Who endpoint names are asked of; empty: the system's resolver files.
    HostLookupOptions endpointNameServers;
    // All of a profile's endpoint names are looked up within this, together.
    std::chrono::milliseconds endpointLookupDeadline{std::chrono::seconds(10)};

    // The installed layout below dataDirectory (its "run" and "bin"), then
    // the platform's system places for wireguard-go.
    static TunnelEngineOptions forDataDirectory(const std::string& dataDirectory,
                                                const std::vector<std::string>& systemWireguardGo);
};

// Brings WireGuard tunnels up and down, one wireguard-go process per
// profile, and adopts the tunnels a previous daemon instance left running.
// Synchronous. The calls for one profile come one at a time (its caller
// serialises them); those for different profiles may run side by side on
// different threads, so the table of processes is behind its own lock,
// which no wait is made under. Each wireguard-go gets its interface name
// from the kernel and writes it into a file of its own profile.
class TunnelEngine {
public:
    TunnelEngine(TunnelEngineOptions options, platform::NetworkConfigurator& network,
                 const platform::TunnelProcessInspector& processes);
    // Tunnels keep running: they outlive the daemon and are adopted later.
    ~TunnelEngine();
    TunnelEngine(const TunnelEngine&) = delete;
    TunnelEngine& operator=(const TunnelEngine&) = delete;

    // endpoints: the address of each endpoint name of config, looked up
    // beforehand; a name without one starts nothing (endpointUnresolved).
    // owner: who the marker names as the tunnel's owner.
    TunnelHandle up(const std::string& profile, const std::string& config, const EndpointAddresses& endpoints = {},
                    const std::optional<std::string>& owner = std::nullopt);
    // Marks the disconnect in the marker before it takes the DNS away, so
    // that a daemon stopped half-way leaves a tunnel the next start finishes,
    // never one it adopts without its DNS.
    void down(const std::string& profile, const std::optional<std::string>& iface,
              const std::vector<std::string>& searchDomains);
    // Every marker it does not adopt is removed and named in one line with
    // the reason. First the DNS commands an earlier daemon instance left
    // running are stopped, so that none lands after this start has set
    // things right; a disconnect that was under way is finished; an adopted
    // tunnel gets its recorded DNS anew (an entry lost meanwhile comes back);
    // last the DNS entries of tunnel interfaces that no longer exist go.
    std::vector<std::pair<std::string, std::string>> reconcile();
    // From now on up refuses. Called at shutdown from any thread; it waits
    // for a start that is between its spawn and its first marker, so that no
    // wireguard-go is left that the next start cannot find.
    void beginShutdown();

    // The process of the profile's wireguard-go while it runs: the child this
    // instance started, else its marker's verified process.
    std::optional<pid_t> runningProcess(const std::string& profile) const;
    // Clears up after a tunnel whose wireguard-go ended without down: the
    // child reaped, the DNS entry and the marker removed (routes went with
    // the interface). expected: the process the caller saw end; a tunnel now
    // recorded with another one (a newer run) is left alone and none is
    // returned. Otherwise returns how it ended, for the log.
    std::optional<std::string> processEnded(const std::string& profile, std::optional<pid_t> expected);

    std::optional<TunnelMarker> readMarker(const std::string& profile) const;
    std::string markerPath(const std::string& profile) const;
    std::string interfaceNamePath(const std::string& profile) const;
    // Where the tunnels' control sockets are and how long one exchange may take.
    const UapiOptions& uapiOptions() const { return options_.uapi; }
    const TunnelEngineOptions& options() const { return options_; }

private:
    std::optional<std::string> wireguardGoPath() const;
    std::optional<std::string> waitForInterfaceName(pid_t pid, const std::string& nameFile) const;
    bool waitForControlSocket(const std::string& iface) const;
    // Throws notRecorded when the marker cannot be written.
    void writeMarker(const TunnelHandle& handle, const std::optional<platform::ProcessIdentity>& identity,
                     const std::optional<std::string>& owner, bool provisional) const;
    void removeMarker(const std::string& profile) const;
    // why, when given, receives the reason a file is no marker.
    std::optional<TunnelMarker> readMarkerFile(const std::string& path, std::string* why = nullptr) const;
    bool isTunnelProcess(const TunnelMarker& marker) const;
    // Stops every wireguard-go started for this run directory that no marker
    // records (a daemon died between the spawn and the first marker), except
    // those in kept.
    void stopUnrecordedProcesses(const std::vector<pid_t>& kept);
    // SIGTERM, then SIGKILL once the grace has passed: nothing the engine
    // stops stays. Its own child is reaped as well.
    void terminateChild(pid_t pid);
    // The same for a process another daemon instance started, while it is
    // still the one identity names.
    void stopProcess(pid_t pid, const platform::ProcessIdentity& identity) const;
    // A start that fails after the spawn ends its child and its marker.
    void abandonStart(const std::string& profile, pid_t pid);
    // Writes the marker; when it cannot be written, the start is abandoned
    // (the DNS entry removed too once iface is configured), the failure
    // logged and thrown.
    void recordOrAbandon(const TunnelHandle& handle, const std::optional<platform::ProcessIdentity>& identity,
                         const std::optional<std::string>& owner, bool provisional, bool configured);
    void reapTerminated();
    // The marker's DNS away: as recorded, or, for a marker that records none,
    // whatever the interface has.
    void removeRecordedDns(const TunnelMarker& marker, const std::string& iface);
    // By process group, each verified by its start environment.
    void stopToolsOfEarlierRuns() const;
    // The child this instance started for profile, if any.
    std::optional<pid_t> childOf(const std::string& profile) const;

    TunnelEngineOptions options_;
    platform::NetworkConfigurator& network_;
    const platform::TunnelProcessInspector& inspector_;
    // Under tableMutex_.
    mutable std::mutex tableMutex_;
    std::map<std::string, pid_t> processes_;
    std::vector<pid_t> terminated_; // signalled children not yet reaped
    TunnelOutput output_;           // what the children write
    // Held from the check of shuttingDown_ through the spawn to the first
    // marker; shutdown may begin on any thread.
    std::mutex startMutex_;
    bool shuttingDown_ = false;
};

} // namespace tessaron
