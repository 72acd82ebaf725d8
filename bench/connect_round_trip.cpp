// The IPC connect round trip through the real tessarond (registration active,
// the public-address echo on loopback, the tunnel brought up by its engine),
// beside TunnelEngine::up alone and `wg-quick up` of the same profile, all in
// one run inside the namespace harness; and the time from the connect
// request until the gateway first answers a ping through the tunnel, beside
// the same for the bare bring-up (wireguard-go, one set, the ip commands).
// Each round takes every tunnel down again, untimed, before the next
// bring-up.
//
//   bench_connect_round_trip [rounds]     (root; default 20 rounds)
#include "DaemonBenchSupport.h"
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include "platform/AtomicFile.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace tessaron;
using namespace tessaron::bench;

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_connect_round_trip needs root (network namespaces, tun devices)\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    ::signal(SIGPIPE, SIG_IGN);
    // One /run/wireguard for this process and the daemon; the daemon's
    // tunnels are ours to reap should it end first.
    harness::isolateControlSockets();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness::NetnsHarness net;

    NetnsDaemon daemon(net, TESSAROND_PATH);
    const std::string& socketPath = daemon.socketPath();
    const std::string& root = daemon.root();
    const std::string profile = net.clientProfile("10.77.0.0/24", harness::NetnsHarness::gatewayUnderlay, 0);
    PipeCommand upload = command(CommandType::uploadConfig, "bench");
    upload.configContent = profile;
    const auto uploaded = daemon.ready() ? request(socketPath, upload) : std::nullopt;
    if (!uploaded || !uploaded->success) {
        std::fprintf(stderr, "tessarond did not become ready\n");
        return 1;
    }

    harness::NetnsHarness::InClient inClient(net);
    const std::string conf = root + "/bq0.conf";
    platform::writeFileAtomic(conf, profile, 0600);
    BenchEngine tunnels(root + "/engine-run");
    TunnelEngine& engine = tunnels.engine;

    const auto cfg = WireGuardConfig::parse(profile);
    const char* peer = harness::NetnsHarness::gatewayTunnelAddress;
    std::vector<double> connectTimes, firstPingTimes, bareTimes, engineTimes, wgQuickTimes;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Steady::now();
        const auto reply = request(socketPath, command(CommandType::connect, "bench"));
        const double elapsed = ms(Steady::now() - start);
        if (!reply || !reply->success) {
            std::fprintf(stderr, "connect failed: %s\n", reply && reply->error ? reply->error->c_str() : "no reply");
            break;
        }
        connectTimes.push_back(elapsed);
        if (!pingAnswered(peer)) std::fprintf(stderr, "%s did not answer through the tunnel\n", peer);
        firstPingTimes.push_back(ms(Steady::now() - start));
        disconnectAndWait(socketPath, daemon.data(), "bench");

        const auto engineStart = Steady::now();
        const auto handle = engine.up("bench", profile);
        engineTimes.push_back(ms(Steady::now() - engineStart));
        engine.down("bench", handle.iface, {});
        waitGone(handle.iface);
        ::waitpid(handle.pid, nullptr, 0);

        bareTimes.push_back(minimalBringUp(cfg, tunnels.options.uapi, peer));
        wgQuickTimes.push_back(wgQuickUp(conf));
    }

    daemon.stop();
    if (connectTimes.empty()) return 1;

    const double c = median(connectTimes), e = median(engineTimes), w = median(wgQuickTimes);
    const double p = median(firstPingTimes), b = median(bareTimes);
    std::printf("rounds: %zu\n", connectTimes.size());
    std::printf("IPC connect round trip   median %.1f ms\n", c);
    std::printf("TunnelEngine::up alone   median %.1f ms\n", e);
    std::printf("wg-quick up              median %.1f ms\n", w);
    std::printf("connect / wg-quick       %.2f (target <= 0.8)\n", c / w);
    std::printf("connect / engine up      %.2f\n", c / e);
    std::printf("engine up / wg-quick     %.2f\n", e / w);
    std::printf("connect to first ping    median %.1f ms\n", p);
    std::printf("bare up to first ping    median %.1f ms\n", b);
    std::printf("first ping / bare        %.2f (target <= 1.2)\n", p / b);
    return 0;
}
