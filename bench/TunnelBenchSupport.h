#pragma once
// What the tunnel benchmarks share: timing, medians, and the wg-quick
// bring-up they are measured against.
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessRunner.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"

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
