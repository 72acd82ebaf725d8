#pragma once
// Where the daemon keeps its files and socket, and the few limits tests need
// to scale down. Production values unless an overrides file named on the
// command line says otherwise; nothing is read from the environment.
#include <chrono>
#include <string>
#include <vector>

#include "backend/LanIp.h"
#include "daemon/SyncTimings.h"
#include "daemon/TunnelTimings.h"
#include "ipc/Error.h"
#include "platform/InstalledLayout.h"

namespace tessaron {

struct TunnelEngineOptions;

class DaemonOptionsError : public Error {
public:
    using Error::Error;
};

struct DaemonOptions {
    std::string dataDirectory = platform::linuxInstalledLayout().dataDirectory;
    std::string socketPath = platform::linuxInstalledLayout().socketPath;
    std::chrono::milliseconds ipcIoTimeout{std::chrono::seconds(10)};
    unsigned ipcMaxConnections = 128;
    // Trust anchors for the management server; empty: the system's store.
    std::string caFile;
    // The public-address echo service; empty: the client's own default.
    std::string echoUrl;
    SyncTimings syncTimings;
    // The update job's package installer, and what tells that systemd
    // manages the machine.
    std::string dpkgPath = "/usr/bin/dpkg";
    std::string systemdMarkerPath = "/run/systemd/system";
    TunnelTimings tunnelTimings;
    // Where wireguard-go may be run from, in order; empty: the installed
    // layout's candidates.
    std::vector<std::string> wireguardGoCandidates;
    // Tunnel markers and interface-name files; empty: "run" in the data directory.
    std::string runDirectory;
    std::string uapiSocketDirectory = "/var/run/wireguard";
    // An IPv4 literal whose route tells the machine's LAN address.
    std::string routeProbeTarget = kDefaultRouteProbeTarget;
    // Where the primary DNS server is read, in order; empty: the system's
    // resolver files.
    std::vector<std::string> resolverFiles;

    std::string settingsPath() const { return dataDirectory + "/appsettings.json"; }
    std::string updatesDirectory() const { return dataDirectory + "/updates"; }

    // The production values with those of the overrides file on top. The file
    // is one JSON object; every key is optional, an unknown key or a value of
    // the wrong type is refused. Throws DaemonOptionsError.
    static DaemonOptions fromOverridesFile(const std::string& path);
    static DaemonOptions fromOverridesJson(const std::string& text);

    // The tunnel engine's paths: the installed layout below the data
    // directory, with the overrides above on top.
    TunnelEngineOptions tunnelEngineOptions() const;
};

} // namespace tessaron
