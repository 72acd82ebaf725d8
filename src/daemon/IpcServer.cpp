/*
 * Serves the daemon's local Unix socket. start binds and listens, then an accept thread polls the
 * listener alongside a wake pipe and passes each accepted socket to admit, which checks it against
 * a global cap and per-account limits and hands it to a detached thread. That thread names the
 * peer, reads one framed command before a deadline fixed at accept time, dispatches it and writes
 * one reply. live_ and liveByAccount_ are shared under connectionsMutex_: admit raises them, and
 * finishConnection lowers them and wakes the destructor, which waits for live_ to reach zero.
 * Error lines and command lines are rate-limited per account by two LineBudgets, whose held-back
 * counts the accept loop flushes.
 */
#include "daemon/IpcServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// Given to listen(): the length of the kernel's queue of connections not yet accepted.
constexpr int listenBacklog = 16;

// The account of a peer whose user id the socket cannot tell; all such
// peers share one account's share.
constexpr uid_t unknownAccount = static_cast<uid_t>(-1);
// The superuser owns the daemon anyway; only the cap holds it back.
constexpr uid_t superuser = 0;
// Accounts holding fewer connections than this may use the part of the cap
// kept back from the shares.
constexpr unsigned reserveHeldBelow = 2;

// This text is the label that both budgets count and report lines under, so every peer without a
// user id shares one label; uid 501 gives "uid 501".
std::string describeAccount(uid_t account) {
    return account == unknownAccount ? "peers without a user id" : "uid " + std::to_string(account);
}

// Both budgets use this to phrase the one line reporting what they dropped in a window; 7 dropped
// lines for uid 501 give "Suppressed 7 more IPC log lines for uid 501".
std::string heldBackLine(const std::string& account, unsigned count) {
    return "Suppressed " + std::to_string(count) + " more IPC log lines for " + account;
}

// The current flags are read first, so setting close-on-exec leaves any other descriptor flag as
// it was.
void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// shutdown ends both directions for the peer before the descriptor is released.
void closeConnection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Each byte goes through unsigned char because tolower on a negative char is undefined; strings of
// unequal length fail without a scan.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

// The errno value is kept in the text; an error number of 2 gives "bindFailed(2)".
IpcServerError IpcServerError::bindFailed(int errorNumber) {
    return IpcServerError(Kind::bindFailed, "bindFailed(" + std::to_string(errorNumber) + ")");
}

IpcServerError IpcServerError::listenFailed(int errorNumber) {
    return IpcServerError(Kind::listenFailed, "listenFailed(" + std::to_string(errorNumber) + ")");
}

IpcServerError IpcServerError::socketCreateFailed() {
    return IpcServerError(Kind::socketCreateFailed, "socketCreateFailed");
}

// The two budgets share the window and the phrasing of held-back lines, but each keeps its own
// per-account limit and counts.
IpcServer::IpcServer(IpcServerOptions options, Dispatch dispatch, PeerLookup lookup, PeerIdLookup idLookup)
    : options_(std::move(options)), dispatch_(std::move(dispatch)), lookup_(std::move(lookup)),
      idLookup_(std::move(idLookup)), accountLog_(options_.logLinesPerAccount, options_.logWindow, heldBackLine),
      commandLog_(options_.commandLinesPerAccount, options_.logWindow, heldBackLine) {}

// stop runs first, so no connection is admitted and live_ can only fall during the wait. The
// budgets are flushed after every connection thread has finished logging, and the wake pipe is
// closed last because stop writes to it.
IpcServer::~IpcServer() {
    stop();
    {
        std::unique_lock lock(connectionsMutex_);
        connectionsDone_.wait(lock, [this] { return live_ == 0; });
    }
    accountLog_.flush(true);
    commandLog_.flush(true);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

// The labels match in any case, so "unknown" and "AUTOCONNECT" are reserved; "." and ".." match
// only exactly. Any other name passes, an empty one included.
bool IpcServer::isReservedName(std::string_view name) {
    static constexpr std::string_view labels[] = {"AutoConnect", "PendingConnect", "PendingDisconnect",
                                                  "MfaSessionExpired", "Unknown"};
    if (name == "." || name == "..") return true;
    for (auto label : labels) {
        if (equalsIgnoringCase(name, label)) return true;
    }
    return false;
}

// The user id comes first; a peer without one gets no name, and otherwise the platform maps the
// uid to an account name.
std::optional<std::string> IpcServer::platformPeerLookup(int fd) {
    auto uid = platform::peerUserId(fd);
    if (!uid) return std::nullopt;
    return platform::accountName(*uid);
}

// A leftover file at the path would make bind fail, so it is removed first.
void IpcServer::start() {
    platform::removeFile(options_.socketPath);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit is refused rather than cut short, which would
    // bind somewhere else.
    if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof address.sun_path)
        throw IpcServerError::bindFailed(ENAMETOOLONG);
    // The terminator is not copied: the zeroed address supplies it, and the length check above
    // leaves room for it.
    std::memcpy(address.sun_path, options_.socketPath.data(), options_.socketPath.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw IpcServerError::socketCreateFailed();
    setCloseOnExec(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close, which may overwrite it.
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

    // The read end is polled beside the listener so that stop can end a poll that would otherwise
    // wait up to a minute.
    int wake[2];
    if (::pipe(wake) != 0) {
        ::close(fd);
        // bind has already created the socket file, so it is removed before failing.
        platform::removeFile(options_.socketPath);
        throw IpcServerError::socketCreateFailed();
    }
    setCloseOnExec(wake[0]);
    setCloseOnExec(wake[1]);
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    // running_ is set before the thread starts so that acceptLoop enters its loop; started_ tells
    // stop there is a socket file to remove.
    listenFd_ = fd;
    running_ = true;
    started_ = true;
    log("IPC socket listening at " + options_.socketPath);
    acceptThread_ = std::thread([this] {
        platform::setCurrentThreadName("ipc.accept");
        acceptLoop();
    });
}

// The wake byte, written again after EINTR, makes the poll return, and the thread exits on it or
// on running_ false. The join comes before the listener is closed, so the thread never polls a
// closed descriptor. A second call finds no thread to join, no listener and started_ false, so it
// does nothing.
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
        // Held-back lines are reported once their window has ended. A window
        // that a connection thread opens meanwhile is seen at the latest one
        // window length from now.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(options_.logWindow);
        for (LineBudget* lines : {&accountLog_, &commandLog_})
            if (const auto next = lines->flush())
                wait = std::min(wait,
                                std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()));
        // A deadline already past gives 0 so poll returns at once; the upper bound keeps the int
        // passed to poll in range.
        const int waitMs = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        // A poll interrupted by a signal is retried silently; any other failure is logged and the
        // loop goes on.
        if (ready < 0) {
            if (errno != EINTR) logError("accept() failed: " + std::to_string(errno));
            continue;
        }
        // The wake byte is never read; its presence alone ends the loop.
        if (!running_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;

        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            const int error = errno;
            if (!running_) return;
            // These mean a signal interrupted accept or the connection went away before it was
            // taken; the loop goes back to poll.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
            logError("accept() failed: " + std::to_string(error));
            continue;
        }
        setCloseOnExec(fd);
        // Accepted sockets block; some systems pass the listener's flag on.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        admit(fd);
    }
}

// The uid is looked up once, here, and the connection counts against it for its whole life; a
// lookup that fails or throws charges the shared unknown account.
void IpcServer::admit(int fd) {
    const auto accepted = std::chrono::steady_clock::now();
    std::optional<uid_t> uid;
    try {
        uid = idLookup_(fd);
    } catch (const std::exception&) {
        uid.reset();
    }
    const uid_t account = uid.value_or(unknownAccount);
    // With the default cap of 128, reserved is 32 and superuserOnly 8. A non-root account is
    // refused at 128 live, at its own 16, at 120 live, or at 96 live once it holds 2 or more; root
    // is refused only at 128.
    const unsigned cap = options_.maxConnections;
    const unsigned reserved = cap / 4;
    const unsigned superuserOnly = cap / 16;
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(connectionsMutex_);
        // operator[] creates a zero count for an account not yet present; that entry is erased
        // again below if the connection is refused.
        unsigned& held = liveByAccount_[account];
        if (live_ >= cap) {
            refusal = "IPC connection refused: " + std::to_string(cap) + " connections are already being served";
        } else if (account != superuser && held >= options_.maxConnectionsPerAccount) {
            refusal = "IPC connection refused for " + describeAccount(account) + ": " + std::to_string(held) +
                      " of its connections are already being served";
        } else if (account != superuser && live_ >= cap - superuserOnly) {
            refusal = "IPC connection refused for " + describeAccount(account) + ": the last " +
                      std::to_string(superuserOnly) + " connections are kept for root";
        } else if (account != superuser && live_ >= cap - reserved && held >= reserveHeldBelow) {
            refusal = "IPC connection refused for " + describeAccount(account) + ": the last " +
                      std::to_string(reserved) + " connections are kept for accounts holding fewer than " +
                      std::to_string(reserveHeldBelow);
        } else {
            ++live_;
            ++held;
        }
        // Keeps the map to accounts that hold at least one connection.
        if (held == 0) liveByAccount_.erase(account);
    }
    // The refusal is logged outside the lock, under the account's error budget, and the socket is
    // closed without a reply.
    if (refusal) {
        accountLog_.error(describeAccount(account), *refusal);
        closeConnection(fd);
        return;
    }
    try {
        // The slot is released after handle returns however it ended; accepted travels with the
        // thread to fix the request deadline.
        std::thread([this, fd, account, accepted] {
            platform::setCurrentThreadName("ipc.conn");
            handle(fd, account, accepted);
            finishConnection(account);
        }).detach();
    } catch (const std::system_error& e) {
        logError(std::string("IPC connection dropped: ") + e.what());
        closeConnection(fd);
        finishConnection(account);
    }
}

// Every release notifies; the destructor's wait rechecks live_ == 0 each time it wakes.
void IpcServer::finishConnection(uid_t account) {
    std::lock_guard lock(connectionsMutex_);
    --live_;
    if (auto it = liveByAccount_.find(account); it != liveByAccount_.end() && --it->second == 0)
        liveByAccount_.erase(it);
    connectionsDone_.notify_all();
}

void IpcServer::handle(int fd, uid_t account, std::chrono::steady_clock::time_point accepted) {
    // These time-outs bound each single send and receive; the deadline passed to readMessage
    // bounds the request as a whole.
    platform::setSocketTimeouts(fd, options_.ioTimeout);
    std::optional<std::string> username;
    try {
        username = lookup_(fd);
    } catch (const std::exception&) {
        username.reset();
    }
    // A peer without a name, or with a reserved one, is closed with no reply at all.
    if (!username || isReservedName(*username)) {
        accountLog_.error(describeAccount(account), "Could not identify IPC peer");
        closeConnection(fd);
        return;
    }

    PipeResponse reply;
    bool isStatus = false;
    try {
        // Header and payload are due within the time-out of the accept,
        // however slowly they trickle in.
        const std::string request = IpcProtocol::readMessage(fd, accepted + options_.ioTimeout);
        const PipeCommand command = PipeCommand::fromJson(request);
        commandLog_.info(describeAccount(account),
                         "Command " + std::string(commandName(command.command)) + " from " + *username);
        // Dispatch gets a logger bound to this account, so the command's error lines count against
        // the same budget as the server's own.
        const AccountLog accountLine = [this, account](const std::string& line) {
            accountLog_.error(describeAccount(account), line);
        };
        reply = dispatch_(command, *username, accountLine);
        // Set only once dispatch has returned, so a status command that throws gets the plain
        // failure reply.
        isStatus = command.command == CommandType::status;
    } catch (const std::exception& e) {
        accountLog_.error(describeAccount(account), "IPC error from " + *username + ": " + e.what());
        reply = PipeResponse::fail(e.what());
    }
    try {
        // Status replies go through lastStatus_, which reuses its text while the reply equals the
        // last one it serialized.
        if (isStatus)
            IpcProtocol::writeMessage(fd, *lastStatus_.textOf(reply));
        else
            IpcProtocol::writeMessage(fd, reply.toJson());
    } catch (const std::exception&) {
        // The peer has gone; nothing is owed to it.
    }
    closeConnection(fd);
}

} // namespace tessaron
