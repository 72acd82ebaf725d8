// tessarond: the root daemon. Checks its privileges, loads its settings and
// client identity, builds the long-lived objects, serves the local socket,
// and on SIGTERM or SIGINT shuts down in a fixed order. Tunnels are never
// torn down here; the next start adopts them.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/BackendClient.h"
#include "backend/Updater.h"
#include "backend/Diagnostics.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/DaemonCore.h"
#include "daemon/DaemonOptions.h"
#include "daemon/DaemonState.h"
#include "daemon/IpcServer.h"
#include "base/Log.h"
#include "daemon/LoopWaiter.h"
#include "daemon/RegistrationStore.h"
#include "base/Runtime.h"
#include "daemon/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/JobRunner.h"
#include "platform/MemoryTuning.h"
#include "platform/linux/LinuxUpdateInstaller.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxPowerEvents.h"
#include "platform/linux/RtnetlinkPathMonitor.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "platform/SystemLogQuery.h"
#include "tunnel/ConfigManager.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"

namespace {

using namespace tessaron;

// Straight to standard error, not through the log: these lines come before
// the daemon is running.
void printError(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// No arguments, or "--overrides FILE".
std::optional<DaemonOptions> optionsFromArguments(int argc, char** argv) {
    if (argc == 1) return DaemonOptions{};
    if (argc == 3 && std::string_view(argv[1]) == "--overrides") {
        try {
            return DaemonOptions::fromOverridesFile(argv[2]);
        } catch (const DaemonOptionsError& e) {
            printError(e.describe());
            return std::nullopt;
        }
    }
    printError("usage: tessarond [--overrides FILE]");
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        printError("tessarond must be run as root");
        return 1;
    }
    // A write to a socket or pipe whose peer has gone must fail, not end the
    // daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // The stop signals are caught from here on: one that comes while the
    // daemon starts is held until it has started and then served as any
    // other, where their default action would end it half-way, its socket
    // left behind. The main loop serves only them; their handler runs there
    // on the main thread, never inside the signal handler itself.
    asio::io_context mainLoop;
    asio::signal_set signals(mainLoop, SIGTERM, SIGINT);
    // Every request runs on a thread of its own and allocates little; two
    // heaps keep up with 64 clients at once and keep the resident and
    // virtual size down after a burst.
    platform::limitAllocatorArenas(2);
    platform::returnFreedMemoryEarly();

    const std::optional<DaemonOptions> options = optionsFromArguments(argc, argv);
    if (!options) return 2;

    std::optional<Settings> settings;
    try {
        settings = Settings::load(options->settingsPath());
    } catch (const SettingsLoadError& e) {
        printError(e.describe());
        return 1;
    }

    platform::ensureDirectory(options->dataDirectory, 0700);
    // A daemon killed while it wrote a file left its temporary copy behind;
    // nothing writes here yet. Each file the start-up passes over or removes
    // is named in one line.
    std::vector<std::string> leftovers = platform::removeLeftoverTemporaries(options->dataDirectory);
    if (!options->runDirectory.empty()) {
        const std::vector<std::string> inRun = platform::removeLeftoverTemporaries(options->runDirectory);
        leftovers.insert(leftovers.end(), inRun.begin(), inRun.end());
    }
    for (const std::string& path : leftovers)
        log("Removed " + quotedForLog(path) + ": a temporary file left by an interrupted write");

    const RegistrationStore registration(options->dataDirectory);
    const RegistrationStore::Identity identity = registration.loadClientId();

    Runtime runtime;
    DaemonState state(identity.id, identity.wasActive);
    BackendClientOptions backendOptions;
    backendOptions.dataDirectory = options->dataDirectory;
    backendOptions.caFile = options->caFile;
    if (!options->echoUrl.empty()) backendOptions.echoUrl = options->echoUrl;
    BackendClient backend(runtime.makeStrand(), runtime.blockingPool(), settings->backendUrl, settings->apiKey,
                          backendOptions);
    ConfigManager configs(options->dataDirectory);
    AutoConnectConfig autoConnect(options->dataDirectory);
    platform::ProcessJobRunner jobRunner;
    platform::LinuxUpdateInstaller::Paths installerPaths;
    installerPaths.dpkg = options->dpkgPath;
    installerPaths.systemdMarker = options->systemdMarkerPath;
    platform::LinuxUpdateInstaller installer(jobRunner, installerPaths);
    Updater updater(runtime.makeStrand(), backend, installer, Clock::system(), options->updatesDirectory());
    TimerWaiter waiter;
    const SyncTimings timings = options->syncTimings;
    const Diagnostics diagnostics(
        DiagnosticsOptions{platform::journalLogQuery("/usr/bin/journalctl", Diagnostics::maxLogLines),
                           options->updatesDirectory() + "/install.log"},
                                  Clock::system());
    const TunnelEngineOptions engineOptions = options->tunnelEngineOptions();
    // Scoped by the run directory: the next start stops only what this
    // daemon's tools left running.
    ToolRunner tools(engineOptions.runDirectory);
    platform::LinuxNetworkConfigurator network(tools, [](bool error, std::string_view line) {
        if (error)
            logError(line);
        else
            log(line);
    });
    const platform::LinuxTunnelProcessInspector processes;
    TunnelEngine engine(engineOptions, network, processes);
    DaemonCore core(DaemonCoreParts{runtime.makeStrand(), state, backend, configs, autoConnect, registration,
                                    Clock::system(), waiter, timings, updater, diagnostics, engine,
                                    runtime.blockingPool(), options->tunnelTimings, options->routeProbeTarget,
                                    options->resolverFiles});

    // The stores are ready and the tunnels of an earlier process adopted
    // before any request or status reply can reach them.
    if (const std::optional<std::string> damage = configs.keyDamage()) logError(*damage);
    for (const std::string& line : configs.bootstrap()) log(line);
    if (const std::optional<std::string> line = autoConnect.load()) log(*line);
    runBlocking(core.strand(), core.reconcileActiveTunnels());
    core.startNetworkMonitor(
        std::make_unique<platform::RtnetlinkPathMonitor>([](std::string_view line) { logError(line); }));
    core.startPowerMonitor(std::make_unique<platform::LinuxPowerEvents>());

    Updater::cleanupStaleArtifacts(options->updatesDirectory());

    IpcServer ipc(IpcServerOptions{options->socketPath, options->ipcIoTimeout, options->ipcMaxConnections},
                  [&core](const PipeCommand& command, const std::string& username,
                          const IpcServer::AccountLog& accountLog) {
                      return runBlocking(core.strand(), core.dispatch(command, username, accountLog));
                  });
    try {
        ipc.start();
    } catch (const IpcServerError& e) {
        logError("Could not start IPC server: " + e.describe());
        return 1;
    }
    core.startLoops();

    log("Tessaron daemon started (ClientId=" + identity.id.upperText() + ")");

    // A large reply or a wide profile is parsed into many small blocks; once
    // they are freed, the pages they leave between blocks still in use stay
    // the daemon's until they are given back. Every few seconds is soon enough
    // after such work; with little free, the walk over the heaps is short.
    asio::steady_timer release(mainLoop);
    std::function<void()> releaseLater = [&] {
        release.expires_after(std::chrono::seconds(5));
        release.async_wait([&](const std::error_code& error) {
            if (error) return;
            platform::releaseFreedMemory();
            releaseLater();
        });
    };
    releaseLater();

    signals.async_wait([&](const std::error_code& error, int) {
        if (error) return;
        log("Shutting down");
        core.stopMonitors();
        core.stopLoops();
        // No tunnel starts from here on; one whose start is under way is
        // already recorded, so the next start adopts it or takes it down.
        engine.beginShutdown();
        ipc.stop();
        // Whether the notice got through is not looked at; it only must not
        // hold the exit up for long. It is bound to no serialised object: a
        // command holding the core (a tunnel coming up) must not keep it
        // from going out.
        auto notice = asio::co_spawn(runtime.io(), backend.notifyOffline(identity.id.upperText()), asio::use_future);
        notice.wait_for(timings.offlineNoticeWait);
        log("Daemon stopped");
        // Requests still being served are cut off here, as are the runtime's
        // threads and the loops; nothing of theirs needs to be waited for.
        ::_exit(0);
    });
    mainLoop.run();
    return 0;
}
