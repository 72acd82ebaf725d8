// What the address-conflict check costs when a profile of N routes is
// connected beside a running tunnel of N other routes (disjoint, so every
// route must be compared): ConfigManager::findAllowedIpsConflict alone, the
// running tunnel's routes kept as the connect keeps them.
//
//   bench_conflict_check [rounds] [route counts...]   (default 3 rounds; 1000 4000 20000)
#include "TunnelBenchSupport.h"

#include "tunnel/ConfigManager.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

// count distinct host routes in 10.<second>.x.y, with an IPv6 host route
// mixed in now and then.
std::string profile(int count, int second) {
    std::string routes;
    for (int i = 0; i < count; ++i) {
        if (i) routes += ", ";
        if (i % 97 == 0)
            routes += "fd00:" + std::to_string(second) + "::" + std::to_string(i / 97 + 1) + "/128";
        else
            routes += "10." + std::to_string(second + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                      std::to_string(i % 256) + "/32";
    }
    return "[Interface]\nPrivateKey = k\nAddress = 10." + std::to_string(second) +
           ".255.254/32\n[Peer]\nPublicKey = p\nAllowedIPs = " + routes + "\n";
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {1000, 4000, 20000};

    char dir[] = "/tmp/tessaron-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string work = dir;
    ConfigManager store(work);
    store.bootstrap();

    std::printf("rounds: %d\n", rounds);
    std::printf("%8s  %14s\n", "routes", "check median");
    for (const int count : counts) {
        store.saveConfig("bench", "second", profile(count, 100), false);
        const std::vector<ActiveTunnel> running{{"first", TunnelRoutes::ofProfile(profile(count, 20)), "bench"}};
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            const auto start = Steady::now();
            const auto conflict = store.findAllowedIpsConflict("bench", "second", running);
            times.push_back(ms(Steady::now() - start));
            if (conflict) std::fprintf(stderr, "unexpected conflict with '%s'\n", conflict->c_str());
        }
        std::printf("%8d  %11.2f ms\n", count, median(times));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(work);
    return 0;
}
