/*
 * Drives tessarond over its Unix socket, one command per fresh connection, and runs it as a child
 * in the harness's client namespace. request carries every exchange, and command builds what it
 * sends. NetnsDaemon's constructor starts the test server in that namespace, writes settings
 * naming the server into a fresh /tmp directory, forks the daemon and polls until its registration
 * is active. stop, also run by the destructor, undoes all of this.
 */
#include "DaemonBenchSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TunnelBenchSupport.h"
#include "ipc/IpcProtocol.h"
#include "platform/AtomicFile.h"
#include "tunnel/TunnelMarker.h"

namespace tessaron::bench {

// The path is cut to fit sun_path, and the zeroed address keeps its last byte zero. Any exception
// while writing, reading or parsing leaves the result empty, and the descriptor is closed on every
// path.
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

PipeCommand command(CommandType type, std::optional<std::string> profile) {
    PipeCommand c;
    c.command = type;
    c.profileName = std::move(profile);
    return c;
}

bool registrationActive(const std::string& socketPath) {
    const auto reply = request(socketPath, command(CommandType::status));
    // An unset registrationIsActive counts as inactive, as does a failed reply or one without
    // data.
    return reply && reply->success && reply->dataJson &&
           TunnelStatus::fromJson(*reply->dataJson).registrationIsActive == std::optional<bool>(true);
}

void disconnectAndWait(const std::string& socketPath, const std::string& data, const std::string& profile) {
    // The marker is read before the disconnect so the interface name is already known. Without a
    // marker, only the disconnect is sent and nothing is waited for.
    const auto marker = platform::readFile(data + "/run/" + profile + ".json");
    const auto recorded = marker ? TunnelMarker::fromJson(*marker) : std::nullopt;
    request(socketPath, command(CommandType::disconnect, profile));
    if (recorded) waitGone(recorded->iface);
}

NetnsDaemon::NetnsDaemon(const harness::NetnsHarness& net, const std::string& tessarond, mode_t rootMode,
                         const std::string& resolvConf) {
    {
        // The server is made while this scope is in force, so it is set up in net's client
        // namespace, where the daemon will reach it.
        harness::NetnsHarness::InClient inClient(net);
        server_ = std::make_unique<testserver::TestManagementServer>();
    }
    server_->setStatusReply({{"IsActive", true}});

    char pattern[] = "/tmp/tessaron-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), rootMode);
    data_ = root_ + "/data";
    socketPath_ = root_ + "/tessaron.sock";
    std::filesystem::create_directory(data_);
    std::ofstream(data_ + "/appsettings.json")
        << R"({"Tessaron":{"BackendUrl":")" << server_->baseUrl() << R"(","ApiKey":"key-bench"}})";
    const std::string overrides = root_ + "/overrides.json";
    std::ofstream(overrides) << R"({"DataDirectory":")" << data_ << R"(","SocketPath":")" << socketPath_
                             << R"(","CaFile":")" << server_->caFile() << R"(","EchoUrl":")" << server_->echoUrl()
                             << R"(","TimingDivisor":10,"WireGuardGoCandidates":["/usr/bin/wireguard-go"],)"
                             << R"("RouteProbeTarget":")" << harness::NetnsHarness::remoteEndpoint << R"("})";

    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // With resolvConf, the child unshares its mounts and makes them recursively private so the
        // bind stays out of the parent's namespace. It then binds the file over /etc/resolv.conf.
        // Any failure exits 126, and a failed exec exits 127.
        if (!resolvConf.empty() &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0))
            ::_exit(126);
        ::execl(TESSARON_NETNS_EXEC, TESSARON_NETNS_EXEC, "--same-mounts", net.clientNamespace().c_str(),
                tessarond.c_str(), "--overrides", overrides.c_str(), nullptr);
        ::_exit(127);
    }
    // Up to 3000 tries 10 ms apart, about 30 s plus each request's time. ready_ stays false if the
    // registration never turns active.
    for (int i = 0; i < 3000 && !ready_; ++i) {
        ready_ = registrationActive(socketPath_);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NetnsDaemon::~NetnsDaemon() { stop(); }

void NetnsDaemon::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Also reaps, without blocking, any other children of this process that have already exited.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    server_->stop();
    std::filesystem::remove_all(root_);
}

} // namespace tessaron::bench
