/*
 * Serves scripted daemon replies on a Unix socket for the app-core tests. The constructor binds
 * and listens on the path and starts one thread that accepts connections one at a time. For each
 * connection, serve takes the next scripted step under the mutex, else defers to the responder,
 * else refuses with a failure reply. handle then reads and records the framed request and answers,
 * stalls or closes as the step says. served_ counts finished connections for waitForServed, and
 * the destructor wakes the thread by shutting down the current connection and the listener.
 */
#include "FakeDaemon.h"

#include "ipc/IpcProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tessaron::test {

TempDir::TempDir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char templ[] = "/tmp/tessaron-appcore-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

FakeDaemon::FakeDaemon(std::string socketPath) : path_(std::move(socketPath)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the path stays NUL-terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("fake daemon cannot listen: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting down the connection in use ends a stall or a blocked read, so handle returns
        // and serve sees stopping_.
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void FakeDaemon::script(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

void FakeDaemon::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::waitForServed(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return served_ >= count; });
}

void FakeDaemon::serve() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The answer for a connection with no scripted step and no responder.
        Step step{Step::Kind::reply, PipeResponse::fail("unscripted exchange").toJson()};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            current_ = fd;
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            } else if (responder_) {
                // The responder is called later in handle, once the request has been read and can
                // be decoded.
                step = Step{Step::Kind::respond, {}};
            }
        }
        handle(fd, step);
        {
            std::lock_guard lock(mutex_);
            current_ = -1;
            ::close(fd);
            // served_ rises only after the close, so a return from waitForServed means the
            // connection has fully ended.
            ++served_;
        }
        changed_.notify_all();
    }
}

void FakeDaemon::handle(int fd, const Step& scripted) {
    Step step = scripted;
    auto sendRaw = [fd](const char* data, size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    };
    // Reads just the four-byte length and leaves, so the client's write of the rest meets a closed
    // socket.
    if (step.kind == Step::Kind::closeAfterHeader) {
        char header[4];
        ::recv(fd, header, sizeof header, MSG_WAITALL);
        return;
    }
    try {
        std::string request = IpcProtocol::readMessage(fd);
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            responder = responder_;
        }
        if (step.kind == Step::Kind::respond) {
            try {
                step = responder(PipeCommand::fromJson(request));
            } catch (const IpcDecodeError&) {
                step = reply(PipeResponse::fail("undecodable request"));
            }
        }
    } catch (const IpcProtocolError&) {
        // A request that cannot be read ends the connection without a reply.
        return;
    }
    switch (step.kind) {
    case Step::Kind::reply:
        try {
            IpcProtocol::writeMessage(fd, step.data);
        } catch (const IpcProtocolError&) {
        }
        return;
    case Step::Kind::bytes:
        sendRaw(step.data.data(), step.data.size());
        return;
    case Step::Kind::trickle: {
        // Builds the frame by hand, a four-byte length in host byte order followed by the payload,
        // so it can be sent one byte at a time.
        const int32_t length = static_cast<int32_t>(step.data.size());
        std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
        frame += step.data;
        for (char c : frame) {
            if (!sendRaw(&c, 1)) return;
            std::this_thread::sleep_for(step.gap);
        }
        return;
    }
    case Step::Kind::stall: {
        char scratch[256];
        // Reads until recv returns 0 or fails, that is until the client closes or the destructor
        // shuts the socket down.
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
        return;
    }
    case Step::Kind::closeAfterRequest:
    case Step::Kind::closeAfterHeader:
    case Step::Kind::respond:
        return;
    }
}

} // namespace tessaron::test
