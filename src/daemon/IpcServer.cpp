#include "daemon/IpcServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/Log.h"
#include "ipc/IpcProtocol.h"
#include "platform/AtomicFile.h"
#include "platform/PeerCredentials.h"
#include "platform/SocketTimeouts.h"
#include "platform/ThreadName.h"

namespace tessaron {

namespace {

constexpr int listenBacklog = 16;

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void closeConnection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

IpcServerError IpcServerError::bindFailed(int errorNumber) {
    return IpcServerError(Kind::bindFailed, "bindFailed(" + std::to_string(errorNumber) + ")");
}

IpcServerError IpcServerError::listenFailed(int errorNumber) {
    return IpcServerError(Kind::listenFailed, "listenFailed(" + std::to_string(errorNumber) + ")");
}

IpcServerError IpcServerError::socketCreateFailed() {
    return IpcServerError(Kind::socketCreateFailed, "socketCreateFailed");
}

IpcServer::IpcServer(IpcServerOptions options, Dispatch dispatch, PeerLookup lookup)
    : options_(std::move(options)), dispatch_(std::move(dispatch)), lookup_(std::move(lookup)) {}

IpcServer::~IpcServer() {
    stop();
    std::unique_lock lock(connectionsMutex_);
    connectionsDone_.wait(lock, [this] { return live_ == 0; });
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool IpcServer::isReservedName(std::string_view name) {
    static constexpr std::string_view labels[] = {"AutoConnect", "PendingConnect", "PendingDisconnect",
                                                  "MfaSessionExpired", "Unknown"};
    if (name == "." || name == "..") return true;
    for (auto label : labels) {
        if (equalsIgnoringCase(name, label)) return true;
    }
    return false;
}

std::optional<std::string> IpcServer::platformPeerLookup(int fd) {
    auto uid = platform::peerUserId(fd);
    if (!uid) return std::nullopt;
    return platform::accountName(*uid);
}

void IpcServer::start() {
    platform::removeFile(options_.socketPath);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit is refused rather than cut short, which would
    // bind somewhere else.
    if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof address.sun_path)
        throw IpcServerError::bindFailed(ENAMETOOLONG);
    std::memcpy(address.sun_path, options_.socketPath.data(), options_.socketPath.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw IpcServerError::socketCreateFailed();
    setCloseOnExec(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        throw IpcServerError::bindFailed(saved);
    }
    if (::listen(fd, listenBacklog) != 0) {
        const int saved = errno;
        ::close(fd);
        throw IpcServerError::listenFailed(saved);
    }
    ::chmod(options_.socketPath.c_str(), 0666);
    // Non-blocking so that a connection withdrawn between poll and accept
    // cannot stall the accept thread.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    int wake[2];
    if (::pipe(wake) != 0) {
        ::close(fd);
        platform::removeFile(options_.socketPath);
        throw IpcServerError::socketCreateFailed();
    }
    setCloseOnExec(wake[0]);
    setCloseOnExec(wake[1]);
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    listenFd_ = fd;
    running_ = true;
    started_ = true;
    log("IPC socket listening at " + options_.socketPath);
    acceptThread_ = std::thread([this] {
        platform::setCurrentThreadName("ipc.accept");
        acceptLoop();
    });
}

void IpcServer::stop() {
    running_ = false;
    if (acceptThread_.joinable()) {
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        acceptThread_.join();
    }
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (started_) {
        platform::removeFile(options_.socketPath);
        started_ = false;
    }
}

unsigned IpcServer::liveConnections() const {
    std::lock_guard lock(connectionsMutex_);
    return live_;
}

void IpcServer::acceptLoop() {
    while (running_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) logError("accept() failed: " + std::to_string(errno));
            continue;
        }
        if (!running_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;

        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            const int error = errno;
            if (!running_) return;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
            logError("accept() failed: " + std::to_string(error));
            continue;
        }
        setCloseOnExec(fd);
        // Accepted sockets block; some systems pass the listener's flag on.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

        {
            std::lock_guard lock(connectionsMutex_);
            if (live_ >= options_.maxConnections) {
                logError("IPC connection refused: " + std::to_string(options_.maxConnections) +
                         " connections are already being served");
                closeConnection(fd);
                continue;
            }
            ++live_;
        }
        try {
            std::thread([this, fd] {
                platform::setCurrentThreadName("ipc.conn");
                handle(fd);
                finishConnection();
            }).detach();
        } catch (const std::system_error& e) {
            logError(std::string("IPC connection dropped: ") + e.what());
            closeConnection(fd);
            finishConnection();
        }
    }
}

void IpcServer::finishConnection() {
    std::lock_guard lock(connectionsMutex_);
    --live_;
    connectionsDone_.notify_all();
}

void IpcServer::handle(int fd) {
    platform::setSocketTimeouts(fd, options_.ioTimeout);
    std::optional<std::string> username;
    try {
        username = lookup_(fd);
    } catch (const std::exception&) {
        username.reset();
    }
    if (!username || isReservedName(*username)) {
        logError("Could not identify IPC peer");
        closeConnection(fd);
        return;
    }

    PipeResponse reply;
    try {
        const std::string request = IpcProtocol::readMessage(fd);
        const PipeCommand command = PipeCommand::fromJson(request);
        log("Command " + std::string(commandName(command.command)) + " from " + *username);
        reply = dispatch_(command, *username);
    } catch (const std::exception& e) {
        logError("IPC error from " + *username + ": " + e.what());
        reply = PipeResponse::fail(e.what());
    }
    try {
        IpcProtocol::writeMessage(fd, reply.toJson());
    } catch (const std::exception&) {
        // The peer has gone; nothing is owed to it.
    }
    closeConnection(fd);
}

} // namespace tessaron
