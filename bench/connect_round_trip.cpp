// The IPC connect round trip through the real tessarond (registration active,
// the public-address echo on loopback, the tunnel brought up by its engine),
// beside TunnelEngine::up alone and `wg-quick up` of the same profile, all in
// one run inside the namespace harness. Each round takes every tunnel down
// again, untimed, before the next bring-up.
//
//   bench_connect_round_trip [rounds]     (root; default 20 rounds)
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"
#include "TestManagementServer.h"

#include "ipc/IpcMessages.h"
#include "ipc/IpcProtocol.h"
#include "platform/AtomicFile.h"
#include "platform/ProcessRunner.h"
#include "tunnel/TunnelMarker.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tessaron;
using namespace tessaron::bench;
namespace ts = tessaron::testserver;

namespace {

std::optional<PipeResponse> request(const std::string& socketPath, const PipeCommand& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::optional<PipeResponse> reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        try {
            IpcProtocol::writeMessage(fd, command.toJson());
            reply = PipeResponse::fromJson(IpcProtocol::readMessage(fd));
        } catch (const std::exception&) {
        }
    }
    ::close(fd);
    return reply;
}

PipeCommand command(CommandType type, std::optional<std::string> profile = std::nullopt) {
    PipeCommand c;
    c.command = type;
    c.profileName = std::move(profile);
    return c;
}

bool registrationActive(const std::string& socketPath) {
    const auto reply = request(socketPath, command(CommandType::status));
    return reply && reply->success && reply->dataJson &&
           TunnelStatus::fromJson(*reply->dataJson).registrationIsActive == std::optional<bool>(true);
}

} // namespace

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

    std::unique_ptr<ts::TestManagementServer> server;
    {
        harness::NetnsHarness::InClient inClient(net);
        server = std::make_unique<ts::TestManagementServer>();
    }
    server->setStatusReply({{"IsActive", true}});

    char pattern[] = "/tmp/tessaron-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string data = root + "/data", socketPath = root + "/tessaron.sock";
    std::filesystem::create_directory(data);
    std::ofstream(data + "/appsettings.json")
        << R"({"Tessaron":{"BackendUrl":")" << server->baseUrl() << R"(","ApiKey":"key-bench"}})";
    std::ofstream(root + "/overrides.json")
        << R"({"DataDirectory":")" << data << R"(","SocketPath":")" << socketPath << R"(","CaFile":")"
        << server->caFile() << R"(","EchoUrl":")" << server->echoUrl()
        << R"(","TimingDivisor":10,"WireGuardGoCandidates":["/usr/bin/wireguard-go"],"RouteProbeTarget":")"
        << harness::NetnsHarness::remoteEndpoint << R"("})";

    const pid_t daemon = ::fork();
    if (daemon == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string overrides = root + "/overrides.json";
        ::execl(TESSARON_NETNS_EXEC, TESSARON_NETNS_EXEC, "--same-mounts", net.clientNamespace().c_str(),
                TESSAROND_PATH, "--overrides", overrides.c_str(), nullptr);
        ::_exit(127);
    }
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = registrationActive(socketPath);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string profile = net.clientProfile("10.77.0.0/24", harness::NetnsHarness::gatewayUnderlay, 0);
    PipeCommand upload = command(CommandType::uploadConfig, "bench");
    upload.configContent = profile;
    const auto uploaded = ready ? request(socketPath, upload) : std::nullopt;
    if (!uploaded || !uploaded->success) {
        std::fprintf(stderr, "tessarond did not become ready\n");
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        std::filesystem::remove_all(root);
        return 1;
    }

    harness::NetnsHarness::InClient inClient(net);
    const std::string conf = root + "/bq0.conf";
    platform::writeFileAtomic(conf, profile, 0600);
    BenchEngine tunnels(root + "/engine-run");
    TunnelEngine& engine = tunnels.engine;

    std::vector<double> connectTimes, engineTimes, wgQuickTimes;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Steady::now();
        const auto reply = request(socketPath, command(CommandType::connect, "bench"));
        const double elapsed = ms(Steady::now() - start);
        if (!reply || !reply->success) {
            std::fprintf(stderr, "connect failed: %s\n", reply && reply->error ? reply->error->c_str() : "no reply");
            break;
        }
        connectTimes.push_back(elapsed);
        const auto marker = platform::readFile(data + "/run/bench.json");
        const auto recorded = marker ? TunnelMarker::fromJson(*marker) : std::nullopt;
        request(socketPath, command(CommandType::disconnect, "bench"));
        if (recorded) waitGone(recorded->iface);

        const auto engineStart = Steady::now();
        const auto handle = engine.up("bench", profile);
        engineTimes.push_back(ms(Steady::now() - engineStart));
        engine.down("bench", handle.iface, {});
        waitGone(handle.iface);
        ::waitpid(handle.pid, nullptr, 0);

        wgQuickTimes.push_back(wgQuickUp(conf));
    }

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    server->stop();
    std::filesystem::remove_all(root);
    if (connectTimes.empty()) return 1;

    const double c = median(connectTimes), e = median(engineTimes), w = median(wgQuickTimes);
    std::printf("rounds: %zu\n", connectTimes.size());
    std::printf("IPC connect round trip   median %.1f ms\n", c);
    std::printf("TunnelEngine::up alone   median %.1f ms\n", e);
    std::printf("wg-quick up              median %.1f ms\n", w);
    std::printf("connect / wg-quick       %.2f (target <= 0.8)\n", c / w);
    std::printf("connect / engine up      %.2f\n", c / e);
    std::printf("engine up / wg-quick     %.2f\n", e / w);
    return 0;
}
