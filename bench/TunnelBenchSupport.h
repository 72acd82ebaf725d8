#pragma once
// What the tunnel benchmarks share: timing, medians, and the wg-quick
// bring-up they are measured against.
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FirstPing.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/UapiClient.h"

namespace tessaron::bench {

using Steady = std::chrono::steady_clock;

inline double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline void waitGone(const std::string& iface) {
    for (int i = 0; i < 5000 && ::if_nametoindex(iface.c_str()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `wg-quick up` of conf, timed, then taken down again untimed. The profile's
// interface is named "bq0".
inline double wgQuickUp(const std::string& conf) {
    const auto start = Steady::now();
    auto result = platform::runProcess("/usr/bin/wg-quick", {"up", conf});
    const double elapsed = ms(Steady::now() - start);
    if (result.exitStatus != 0) std::fprintf(stderr, "wg-quick up failed: %s\n", result.errorOutput.c_str());
    platform::runProcess("/usr/bin/wg-quick", {"down", conf});
    waitGone("bq0");
    return elapsed;
}

inline void ipOrWarn(const std::vector<std::string>& args) {
    if (platform::runProcess("/usr/sbin/ip", args).exitStatus != 0) std::fprintf(stderr, "ip command failed\n");
}

// The least a bring-up can do — start wireguard-go, wait for its control
// socket, one UAPI set, the ip commands — timed, and with pingAddress until
// that address first answers through it; then taken down again untimed.
inline double minimalBringUp(const WireGuardConfig& cfg, const UapiOptions& uapi, const char* pingAddress = nullptr) {
    const std::string iface = "utun9";
    const auto start = Steady::now();
    platform::SpawnOptions spawn;
    spawn.environment = platform::environmentWith({"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"});
    spawn.inheritStdio = true;
    const pid_t pid = platform::spawnProcess("/usr/bin/wireguard-go", {iface}, spawn);
    while (!UapiClient::isListening(iface, uapi)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    UapiClient::applyConfig(iface, cfg.uapiSetRequest([](const std::string&) { return std::nullopt; }), uapi);
    ipOrWarn({"-4", "address", "add", cfg.addresses.front(), "dev", iface});
    ipOrWarn({"link", "set", "dev", iface, "up"});
    ipOrWarn({"-4", "route", "add", cfg.peers.front().allowedIps.front(), "dev", iface});
    if (pingAddress && !pingAnswered(pingAddress)) std::fprintf(stderr, "%s did not answer\n", pingAddress);
    const double elapsed = ms(Steady::now() - start);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    waitGone(iface);
    return elapsed;
}

// The tunnel engine as the daemon builds it on Linux, with Debian's
// wireguard-go and no name resolution (the profiles name IP endpoints).
struct BenchEngine {
    static TunnelEngineOptions optionsFor(const std::string& runDirectory) {
        TunnelEngineOptions options;
        options.runDirectory = runDirectory;
        options.wireguardGoCandidates = {"/usr/bin/wireguard-go"};
        return options;
    }

    explicit BenchEngine(const std::string& runDirectory)
        : options(optionsFor(runDirectory)), engine(options, network, inspector) {}

    TunnelEngineOptions options;
    ToolRunner runner;
    platform::LinuxNetworkConfigurator network{runner, nullptr};
    platform::LinuxTunnelProcessInspector inspector;
    TunnelEngine engine;
};

} // namespace tessaron::bench
