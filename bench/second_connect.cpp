// What a connect costs beside a running tunnel of as many routes: the real
// tessarond in the namespace harness connects a profile of N routes alone,
// then again while a disjoint profile of N routes runs; the difference is
// what the address-conflict check and everything else that grows with the
// running tunnel add. Each round takes every tunnel down again, untimed.
//
//   bench_second_connect [rounds] [route counts...]   (root; default 5 rounds; 4000)
#include "DaemonBenchSupport.h"
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

// count host routes in 10.<second>.x.y and up.
std::string allowedIps(int count, int second) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "10." + std::to_string(second + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
               std::to_string(i % 256) + "/32";
    }
    return out;
}

// Connects profile and answers how long it took, none when it failed.
std::optional<double> timedConnect(const std::string& socketPath, const std::string& profile) {
    const auto start = Steady::now();
    const auto reply = request(socketPath, command(CommandType::connect, profile));
    const double elapsed = ms(Steady::now() - start);
    if (reply && reply->success) return elapsed;
    std::fprintf(stderr, "connect of '%s' failed: %s\n", profile.c_str(),
                 reply && reply->error ? reply->error->c_str() : "no reply");
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_second_connect needs root (network namespaces, tun devices)\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {4000};
    ::signal(SIGPIPE, SIG_IGN);
    harness::isolateControlSockets();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness::NetnsHarness net;

    NetnsDaemon daemon(net, TESSAROND_PATH);
    const bool ready = daemon.ready();
    const std::string& socketPath = daemon.socketPath();
    const std::string& data = daemon.data();
    if (!ready) std::fprintf(stderr, "tessarond did not become ready\n");

    std::printf("rounds: %d\n", rounds);
    std::printf("%8s  %14s  %16s  %12s\n", "routes", "alone median", "beside median", "added");
    for (const int count : ready ? counts : std::vector<int>{}) {
        bool uploaded = true;
        for (const auto& [name, second] : {std::pair{"first", 128}, std::pair{"second", 160}}) {
            PipeCommand upload = command(CommandType::uploadConfig, name);
            upload.configContent =
                net.clientProfile(allowedIps(count, second), harness::NetnsHarness::gatewayUnderlay, 0);
            const auto reply = request(socketPath, upload);
            uploaded = uploaded && reply && reply->success;
        }
        if (!uploaded) {
            std::fprintf(stderr, "upload of %d routes failed\n", count);
            break;
        }
        std::vector<double> alone, beside;
        for (int round = 0; round < rounds; ++round) {
            const auto single = timedConnect(socketPath, "second");
            disconnectAndWait(socketPath, data, "second");
            const auto running = timedConnect(socketPath, "first");
            const auto second = running ? timedConnect(socketPath, "second") : std::nullopt;
            disconnectAndWait(socketPath, data, "second");
            disconnectAndWait(socketPath, data, "first");
            if (!single || !second) break;
            alone.push_back(*single);
            beside.push_back(*second);
        }
        if (alone.empty()) break;
        std::printf("%8d  %11.1f ms  %13.1f ms  %9.1f ms\n", count, median(alone), median(beside),
                    median(beside) - median(alone));
        std::fflush(stdout);
    }

    daemon.stop();
    return ready ? 0 : 1;
}
