#pragma once
// The core with every part it reaches: a private data directory (which also
// holds the resolver file the core reads), a manual clock, background-loop
// pauses in virtual time and, when a test wants one, the test management
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DaemonTestSupport.h"
#include "Eventually.h"
#include "TestManagementServer.h"
#include "backend/BackendClient.h"
#include "backend/Diagnostics.h"
#include "backend/Updater.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/DaemonCore.h"
#include "daemon/LoopWaiter.h"
#include "daemon/RegistrationStore.h"
#include "daemon/SyncTimings.h"
#include "platform/NetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "platform/linux/LinuxUpdateInstaller.h"
#include "tunnel/ConfigManager.h"
#include "tunnel/TunnelEngine.h"
#include "unit/platform/RecordingJobRunner.h"
#include "unit/tunnel/SettingText.h"

namespace tessaron::test {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;

// Pauses that end only when the test moves the manual clock past them.
class ManualWaiter final : public LoopWaiter {
public:
    explicit ManualWaiter(ManualClock& clock) : clock_(clock) {}

    asio::awaitable<void> pause(std::chrono::steady_clock::duration d) override {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        timer->expires_at(std::chrono::steady_clock::time_point::max());
        {
            std::lock_guard lock(mutex_);
            if (stopped_) co_return;
            pending_.push_back({saturatingAdd(clock_.steadyNow(), d), timer});
            changed_.notify_all();
        }
        std::error_code ended;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        releaseLocked([](const Pending&) { return true; });
    }

    bool stopped() const override {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Moves the clock on and ends every pause due by then.
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        clock_.advance(d);
        const auto now = clock_.steadyNow();
        releaseLocked([now](const Pending& p) { return p.deadline <= now; });
    }

    // Waits up to within (real time) for a pause to be pending, then moves
    // the clock to the earliest pending deadline and ends every pause due by
    // then. False when no pause came, or the earliest never ends by itself.
    bool advanceToNextPause(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return !pending_.empty(); })) return false;
        const auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
                              return a.deadline < b.deadline;
                          })->deadline;
        if (next == std::chrono::steady_clock::time_point::max()) return false;
        if (next > clock_.steadyNow()) clock_.advance(next - clock_.steadyNow());
        releaseLocked([next](const Pending& p) { return p.deadline <= next; });
        return true;
    }

    // Waits (generously) until exactly count pauses are pending.
    bool waitForPauses(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return pending_.size() == count; });
    }

    // The pending pauses' deadlines as offsets from origin, in order.
    std::vector<std::chrono::steady_clock::duration> deadlinesFrom(std::chrono::steady_clock::time_point origin) {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::steady_clock::duration> offsets;
        for (const auto& p : pending_)
            offsets.push_back(p.deadline == std::chrono::steady_clock::time_point::max()
                                  ? std::chrono::steady_clock::duration::max()
                                  : p.deadline - origin);
        std::sort(offsets.begin(), offsets.end());
        return offsets;
    }

private:
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<asio::steady_timer> timer;
    };

    template <class Due>
    void releaseLocked(Due due) {
        auto it = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return !due(p); });
        for (auto end = it; end != pending_.end(); ++end) cancelOnItsExecutor(end->timer);
        pending_.erase(it, pending_.end());
        changed_.notify_all();
    }

    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::vector<Pending> pending_;
};

inline BackendClientOptions backendOptions(const std::string& dataDirectory, const ts::TestManagementServer* server) {
    BackendClientOptions o;
    o.dataDirectory = dataDirectory;
    if (server) {
        o.caFile = server->caFile();
        o.echoUrl = server->echoUrl();
    } else {
        // Nothing listens there: the lookup fails at once, on loopback.
        o.echoUrl = "https://127.0.0.1:9/ip";
    }
    // Generous, but a failing path still ends a test in reasonable time.
    o.timeouts.request = 20s;
    o.timeouts.poll = 20s;
    return o;
}

// The system side of tunnels, recorded instead of carried out.
class RecordingNetwork final : public platform::NetworkConfigurator {
public:
    std::vector<size_t> configureInterface(const std::string& iface,
                                           const std::vector<platform::InterfaceSetting>& settings) override {
        for (const auto& s : settings) add(testing::describe(iface, s));
        return {};
    }
    // The path is unknown: wireguard-go keeps its own MTU.
    std::optional<long long> pathMtu(const std::vector<std::string>&) override { return std::nullopt; }
    void setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::vector<std::string>&) override {
        add("dns " + iface + " " + servers.front());
    }
    void removeDns(const std::string& iface) override { add("remove-dns " + iface); }
    std::vector<std::string> removeOrphanedDns(const std::string&) override { return {}; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Called with each call before it is recorded, on the engine's thread: a
    // test may hold a bring-up or teardown there. Set before the engine runs.
    std::function<void(const std::string& call)> before;

private:
    void add(std::string call) {
        if (before) before(call);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The engine's paths inside the rig's directory; without candidates no
// wireguard-go can start.
inline TunnelEngineOptions engineOptions(const std::string& dataDirectory, std::vector<std::string> candidates) {
    TunnelEngineOptions o;
    o.runDirectory = dataDirectory + "/run";
    o.uapi.socketDirectory = dataDirectory + "/wireguard";
    o.uapi.ioTimeout = 2s;
    o.wireguardGoCandidates = std::move(candidates);
    o.interfaceNameTimeout = 2s;
    o.controlSocketTimeout = 2s;
    // A port on loopback that nothing serves: a name never resolves, and
    // nothing is asked outside the machine.
    o.endpointNameServers.servers = {"127.0.0.1:9"};
    return o;
}

// The diagnostics bundle from the rig's directory: a "journalctl" there (none
// until a test writes one) and "updates/install.log".
inline DiagnosticsOptions diagnosticsOptions(const TempDir& dir) {
    return DiagnosticsOptions{platform::journalLogQuery(dir.file("journalctl"), Diagnostics::maxLogLines),
                              dir.file("updates/install.log")};
}

// Everything a DaemonCore reaches. With a server, the client trusts it and,
// unless told otherwise, is pointed at it; without one, no server address is
// configured. wireguardGo: where the engine may find a wireguard-go.
class CoreRig {
public:
    explicit CoreRig(bool withServer, ts::ServerOptions serverOptions = {}, bool pointedAtServer = true,
                     std::vector<std::string> wireguardGo = {}, TunnelTimings tunnelTimings = {})
        : server(withServer ? std::make_unique<ts::TestManagementServer>(std::move(serverOptions)) : nullptr),
          state(Uuid::random(), false, clock),
          backend(runtime.makeStrand(), runtime.blockingPool(), server && pointedAtServer ? server->baseUrl() : "",
                  "key-1",
                  backendOptions(dir.path(), server.get())),
          configs(dir.path()), autoConnect(dir.path()), registration(dir.path()), waiter(clock),
          installer(jobs, installerPaths(dir.path())),
          updater(runtime.makeStrand(), backend, installer, clock, dir.path() + "/updates"),
          diagnostics(diagnosticsOptions(dir), clock),
          engine(engineOptions(dir.path(), std::move(wireguardGo)), network, inspector),
          core(DaemonCoreParts{runtime.makeStrand(), state, backend, configs, autoConnect, registration, clock,
                               waiter, SyncTimings{}, updater, diagnostics, engine, runtime.blockingPool(),
                               tunnelTimings, "127.0.0.1", {dir.file("resolv.conf")}}) {
        configs.bootstrap();
    }

    ~CoreRig() {
        // Nothing of the core may run once its parts go.
        waiter.stop();
        if (server) server->stop();
        runtime.stop();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return runBlocking(core.strand(), std::move(task));
    }
    void apply(const nlohmann::json& reply) { run(core.processStatusResponse(reply)); }
    PipeResponse dispatch(const PipeCommand& command, const std::string& user = "alice") {
        return run(core.dispatch(command, user));
    }

    Runtime runtime;
    ManualClock clock;
    TempDir dir;
    std::unique_ptr<ts::TestManagementServer> server;
    DaemonState state;
    BackendClient backend;
    ConfigManager configs;
    AutoConnectConfig autoConnect;
    RegistrationStore registration;
    ManualWaiter waiter;
    // The update job is only ever recorded, never started.
    RecordingJobRunner jobs;
    platform::LinuxUpdateInstaller installer;
    Updater updater;
    Diagnostics diagnostics;
    RecordingNetwork network;
    platform::LinuxTunnelProcessInspector inspector;
    TunnelEngine engine;
    DaemonCore core;

private:
    static platform::LinuxUpdateInstaller::Paths installerPaths(const std::string& dir) {
        platform::LinuxUpdateInstaller::Paths paths;
        paths.systemdMarker = dir + "/no-systemd";
        return paths;
    }
};

inline PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

} // namespace tessaron::test
