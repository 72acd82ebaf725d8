// Times TunnelEngine::up from call to return inside the namespace harness,
// against (a) the least a bring-up can do — start wireguard-go, wait for its
// control socket, one UAPI set, the ip commands — and (b) `wg-quick up` of the
// same profile, which runs wireguard-go here too.
//
//   bench_tunnel_up [rounds]     (root; default 20 rounds)
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include "platform/AtomicFile.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace tessaron;
using namespace tessaron::bench;

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_tunnel_up needs root (network namespaces, tun devices)\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    harness::isolateControlSockets();
    harness::NetnsHarness net;
    harness::NetnsHarness::InClient inClient(net);

    char dir[] = "/tmp/tessaron-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string work = dir;
    const std::string profile = net.clientProfile("10.77.0.0/24", harness::NetnsHarness::gatewayUnderlay, 0);
    const std::string conf = work + "/bq0.conf";
    platform::writeFileAtomic(conf, profile, 0600);
    const auto cfg = WireGuardConfig::parse(profile);

    BenchEngine tunnels(work + "/run");
    TunnelEngine& engine = tunnels.engine;

    std::vector<double> engineTimes, minimalTimes, wgQuickTimes;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Steady::now();
        auto handle = engine.up("bench", profile);
        engineTimes.push_back(ms(Steady::now() - start));
        engine.down("bench", handle.iface, {});
        waitGone(handle.iface);
        ::waitpid(handle.pid, nullptr, 0);

        minimalTimes.push_back(minimalBringUp(cfg, tunnels.options.uapi));
        wgQuickTimes.push_back(wgQuickUp(conf));
    }
    std::filesystem::remove_all(work);

    const double e = median(engineTimes), m = median(minimalTimes), w = median(wgQuickTimes);
    std::printf("rounds: %d\n", rounds);
    std::printf("TunnelEngine::up   median %.1f ms\n", e);
    std::printf("minimal bring-up   median %.1f ms\n", m);
    std::printf("wg-quick up        median %.1f ms\n", w);
    std::printf("up / wg-quick      %.2f (target <= 0.6)\n", e / w);
    std::printf("up / minimal       %.2f (target <= 1.5)\n", e / m);
    return 0;
}
