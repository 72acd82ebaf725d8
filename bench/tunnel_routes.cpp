// What a tunnel's routes cost: TunnelEngine::up and down of one profile
// whose peer routes 1, 100, 2,000 and 20,000 prefixes, inside the namespace
// harness. "down" lasts until the interface, and with it its routes, is gone.
//
//   bench_tunnel_routes [rounds] [route counts...]   (root; default 3 rounds; 1 100 2000 20000)
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

// count distinct host prefixes, none of them the harness's own networks.
std::string allowedIps(int count) {
    std::string out = "10.77.0.0/24";
    for (int i = 1; i < count; ++i) {
        out += ", 10." + std::to_string(128 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
               std::to_string(i % 256) + "/32";
    }
    return out;
}

// Each route ip prints for the device takes one line, so the newline count is the route count.
size_t routesThrough(const std::string& iface) {
    const auto shown = harness::run("/usr/sbin/ip", {"-4", "route", "show", "dev", iface});
    size_t lines = 0;
    for (char c : shown.output) lines += c == '\n';
    return lines;
}

} // namespace

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_tunnel_routes needs root (network namespaces, tun devices)\n");
        return 1;
    }
    // A non-numeric or non-positive argument becomes 1, since atoi gives 0 and max lifts it.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 100, 2000, 20000};

    harness::isolateControlSockets();
    harness::NetnsHarness net;
    harness::NetnsHarness::InClient inClient(net);

    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array. On
    // failure main returns before any engine exists.
    char dir[] = "/tmp/tessaron-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string work = dir;
    BenchEngine tunnels(work + "/run");
    TunnelEngine& engine = tunnels.engine;

    std::printf("rounds: %d\n", rounds);
    std::printf("%8s  %12s  %12s\n", "routes", "up median", "down median");
    for (const int count : counts) {
        const std::string profile = net.clientProfile(allowedIps(count), harness::NetnsHarness::gatewayUnderlay, 0);
        std::vector<double> upTimes, downTimes;
        for (int round = 0; round < rounds; ++round) {
            auto start = Steady::now();
            auto handle = engine.up("bench", profile);
            upTimes.push_back(ms(Steady::now() - start));
            // The route check runs only in round 0. When it fails, routesThrough is asked a second
            // time just for the message.
            if (round == 0 && routesThrough(handle.iface) < static_cast<size_t>(count))
                std::fprintf(stderr, "only %zu of %d routes were installed\n", routesThrough(handle.iface), count);
            start = Steady::now();
            // The down figure includes waitGone, so it lasts until the interface and its routes
            // are really removed.
            engine.down("bench", handle.iface, {});
            waitGone(handle.iface);
            // The wait for handle.pid comes after the clock stops, so reaping the process stays
            // out of the down figure.
            downTimes.push_back(ms(Steady::now() - start));
            ::waitpid(handle.pid, nullptr, 0);
        }
        std::printf("%8d  %9.1f ms  %9.1f ms\n", count, median(upTimes), median(downTimes));
        std::fflush(stdout);
    }
    // The temporary directory is removed only here, once every count has run.
    std::filesystem::remove_all(work);
    return 0;
}
