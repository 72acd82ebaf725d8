#include "app/core/IpcClient.h"

#include "ipc/IpcProtocol.h"
#include "platform/SocketTimeouts.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessaron {

namespace {

using Clock = std::chrono::steady_clock;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Ends the exchange at its deadline however the peer paces its bytes: the
// socket's own time-outs bound each call, this bounds them all together. At
// the deadline the socket is shut down, which wakes a blocked send or
// receive. It is joined before the socket is closed, so it never touches a
// descriptor number that has been reused.
class Deadline {
public:
    Deadline(int fd, Clock::time_point at) : thread_([this, fd, at] { watch(fd, at); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }

private:
    void watch(int fd, Clock::time_point at) {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, at, [this] { return done_; })) return;
        passed_ = true;
        ::shutdown(fd, SHUT_RDWR);
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool passed_ = false;
    std::thread thread_; // last, so everything it uses exists before it starts
};

// Registers an exchange's socket for the whole exchange; leaves before the
// socket is closed, so abandoning never touches a reused descriptor number.
class InFlight {
public:
    InFlight(IpcAbandon* abandon, int fd, bool entered) : abandon_(entered ? abandon : nullptr), fd_(fd) {}
    ~InFlight() {
        if (abandon_) abandon_->leave(fd_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    IpcAbandon* abandon_;
    int fd_;
};

// Failures are ignored: the deadline still bounds the exchange.
void setTimeouts(int fd, IpcTimeouts::Duration timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    // Zero would mean no time-out at all.
    platform::setSocketTimeouts(fd, std::max(micros, std::chrono::microseconds(1)));
}

IpcError connectFailed(int errorNumber) {
    return IpcError::other("connect() failed (errno " + std::to_string(errorNumber) + ")");
}

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

PipeCommand forProfile(CommandType type, const std::string& profile) {
    PipeCommand c = command(type);
    c.profileName = profile;
    return c;
}

} // namespace

IpcError IpcError::failure(std::string text, bool isLanConflict) {
    return IpcError(Kind::failure, std::move(text), isLanConflict);
}

IpcError IpcError::other(std::string text) { return IpcError(Kind::other, std::move(text), false); }

IpcError IpcError::daemonNotRunning() {
    return IpcError(Kind::daemonNotRunning, "The Tessaron background service isn't running.", false);
}

IpcError IpcError::timedOut() {
    return IpcError(Kind::timedOut, "The background service didn't respond in time.", false);
}

void IpcAbandon::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    for (int fd : inFlight_) ::shutdown(fd, SHUT_RDWR);
}

bool IpcAbandon::enter(int fd) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    inFlight_.insert(fd);
    return true;
}

void IpcAbandon::leave(int fd) {
    std::lock_guard lock(mutex_);
    inFlight_.erase(fd);
}

PipeResponse IpcClient::send(const PipeCommand& cmd, IpcTimeouts::Duration timeout) const {
    const auto deadline = Clock::now() + timeout;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw IpcError::other("socket() failed");
    Socket socket(fd);
    IpcAbandon* abandon = abandon_.get();
    const bool entered = abandon && abandon->enter(fd);
    InFlight inFlight(abandon, fd, entered);
    if (abandon && !entered) throw IpcError::daemonNotRunning();
    setTimeouts(fd, timeout);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = options_.socketPath;
    // A path that does not fit is refused rather than cut to another path.
    if (path.size() >= sizeof address.sun_path) throw connectFailed(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ECONNREFUSED) throw IpcError::daemonNotRunning();
        // A listener whose backlog stays full makes connect wait for the send
        // time-out and then report that it would block.
        if (error == EAGAIN || error == EWOULDBLOCK) throw IpcError::timedOut();
        throw connectFailed(error);
    }

    std::string reply;
    {
        Deadline watch(fd, deadline);
        try {
            IpcProtocol::writeMessage(fd, cmd.toJson());
            reply = IpcProtocol::readMessage(fd);
        } catch (const IpcProtocolError& e) {
            if (watch.passed()) throw IpcError::timedOut();
            switch (e.kind()) {
            case IpcProtocolError::Kind::connectionClosed:
                throw IpcError::daemonNotRunning();
            case IpcProtocolError::Kind::ioError:
                if (e.value() == EAGAIN || e.value() == EWOULDBLOCK) throw IpcError::timedOut();
                break;
            case IpcProtocolError::Kind::invalidLength:
                break;
            }
            throw IpcError::other(e.describe());
        }
    }
    return PipeResponse::fromJson(reply);
}

const std::string& IpcClient::dataOf(const PipeResponse& response) {
    if (!response.success)
        throw IpcError::failure(response.error.value_or("The operation failed."), response.isLanConflict);
    if (!response.dataJson) throw IpcError::other("Empty response from the background service.");
    return *response.dataJson;
}

void IpcClient::sendChecked(const PipeCommand& cmd, IpcTimeouts::Duration timeout) const {
    const PipeResponse response = send(cmd, timeout);
    if (!response.success)
        throw IpcError::failure(response.error.value_or("The operation failed."), response.isLanConflict);
}

TunnelStatus IpcClient::status() const {
    return decode<TunnelStatus>(send(command(CommandType::status), options_.timeouts.status));
}

TunnelStatus IpcClient::syncStatus() const {
    return decode<TunnelStatus>(send(command(CommandType::syncStatus), options_.timeouts.syncStatus));
}

ConfigInfo IpcClient::getConfigInfo() const {
    return decode<ConfigInfo>(send(command(CommandType::getConfigInfo), options_.timeouts.getConfigInfo));
}

RegistrationResult IpcClient::registerClient() const {
    return decode<RegistrationResult>(send(command(CommandType::registerClient), options_.timeouts.registerClient));
}

void IpcClient::connect(const std::string& profile) const {
    sendChecked(forProfile(CommandType::connect, profile), options_.timeouts.connect);
}

void IpcClient::disconnect(const std::string& profile) const {
    sendChecked(forProfile(CommandType::disconnect, profile), options_.timeouts.disconnect);
}

void IpcClient::deleteProfile(const std::string& profile) const {
    sendChecked(forProfile(CommandType::deleteProfile, profile), options_.timeouts.deleteProfile);
}

void IpcClient::uploadConfig(const std::string& profile, const std::string& content) const {
    PipeCommand c = forProfile(CommandType::uploadConfig, profile);
    c.configContent = content;
    sendChecked(c, options_.timeouts.uploadConfig);
}

void IpcClient::sendLogs() const { sendChecked(command(CommandType::sendLogs), options_.timeouts.sendLogs); }

void IpcClient::mfaEnrollConfirm(const std::string& code) const {
    PipeCommand c = command(CommandType::mfaEnrollConfirm);
    c.mfaCode = code;
    sendChecked(c, options_.timeouts.mfaEnrollConfirm);
}

void IpcClient::notifyOffline() const noexcept {
    try {
        send(command(CommandType::notifyOffline), options_.timeouts.notifyOffline);
    } catch (...) {
        // Nothing waits for this answer: without it the daemon stops counting
        // the app as running shortly after its last command anyway.
    }
}

} // namespace tessaron
