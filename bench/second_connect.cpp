// What a connect costs beside a running tunnel of as many routes: the real
// tessarond in the namespace harness connects a profile of N routes alone,
// then again while a disjoint profile of N routes runs; the difference is
// what the address-conflict check and everything else that grows with the
// running tunnel add. Each round takes every tunnel down again, untimed.
//
//   bench_second_connect [rounds] [route counts...]   (root; default 5 rounds; 4000)
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"
#include "TestManagementServer.h"

#include "ipc/IpcMessages.h"
#include "ipc/IpcProtocol.h"
#include "platform/AtomicFile.h"
#include "tunnel/TunnelMarker.h"

#include <fcntl.h>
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

void disconnect(const std::string& socketPath, const std::string& data, const std::string& profile) {
    const auto marker = platform::readFile(data + "/run/" + profile + ".json");
    const auto recorded = marker ? TunnelMarker::fromJson(*marker) : std::nullopt;
    request(socketPath, command(CommandType::disconnect, profile));
    if (recorded) waitGone(recorded->iface);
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
            disconnect(socketPath, data, "second");
            const auto running = timedConnect(socketPath, "first");
            const auto second = running ? timedConnect(socketPath, "second") : std::nullopt;
            disconnect(socketPath, data, "second");
            disconnect(socketPath, data, "first");
            if (!single || !second) break;
            alone.push_back(*single);
            beside.push_back(*second);
        }
        if (alone.empty()) break;
        std::printf("%8d  %11.1f ms  %13.1f ms  %9.1f ms\n", count, median(alone), median(beside),
                    median(beside) - median(alone));
        std::fflush(stdout);
    }

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    server->stop();
    std::filesystem::remove_all(root);
    return ready ? 0 : 1;
}
