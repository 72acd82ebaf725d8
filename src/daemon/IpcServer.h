#pragma once
// The daemon's end of the local socket: an accept thread, and one thread per
// connection that identifies the peer's account, reads one framed command,
// has it dispatched, and writes back one framed reply.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/LineBudget.h"
#include "daemon/LastStatusText.h"
#include "ipc/Error.h"
#include "ipc/IpcMessages.h"
#include "platform/PeerCredentials.h"

namespace tessaron {

class IpcServerError : public Error {
public:
    enum class Kind { bindFailed, listenFailed, socketCreateFailed };

    static IpcServerError bindFailed(int errorNumber);
    static IpcServerError listenFailed(int errorNumber);
    static IpcServerError socketCreateFailed();

    Kind kind() const { return kind_; }

private:
    IpcServerError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

struct IpcServerOptions {
    std::string socketPath;
    // Bounds every send on an accepted socket, and the whole request from
    // the accept on (header and payload, however slowly they trickle in), so
    // a client that connects and never sends (or never reads) frees its thread.
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(10)};
    // Connections served at once; one more is closed unanswered.
    unsigned maxConnections = 128;
    // Connections one account may hold at once, so that no account can take
    // the slots another needs; the superuser is held only to the cap. The
    // last quarter of the cap is kept for the superuser and for accounts
    // holding fewer than two connections, and the last sixteenth of it for
    // the superuser alone: accounts that each hold their share leave room
    // for the superuser and for an account not yet served.
    unsigned maxConnectionsPerAccount = 16;
    // Error lines one account may cause in each window; the rest are counted
    // and reported in one line when the window ends.
    unsigned logLinesPerAccount = 10;
    // The same for the line naming each command an account sends.
    unsigned commandLinesPerAccount = 20;
    std::chrono::milliseconds logWindow{std::chrono::seconds(10)};
};

class IpcServer {
public:
    // Logs an error line under the budget of the account whose request
    // caused it.
    using AccountLog = std::function<void(const std::string& line)>;
    // Runs one command for an account to completion on the calling
    // connection thread; the command's error lines go to accountLog.
    // Expected never to throw; if it does, the peer gets an error reply.
    using Dispatch = std::function<PipeResponse(const PipeCommand& command, const std::string& username,
                                                const AccountLog& accountLog)>;
    // The account name of a connected socket's peer, or no value.
    using PeerLookup = std::function<std::optional<std::string>(int fd)>;
    // The user id of a connected socket's peer, or no value: the account a
    // connection counts against.
    using PeerIdLookup = std::function<std::optional<uid_t>(int fd)>;

    IpcServer(IpcServerOptions options, Dispatch dispatch, PeerLookup lookup = platformPeerLookup,
              PeerIdLookup idLookup = platform::peerUserId);
    // Stops, then waits for the connections still being served.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Replaces any file at the socket path, listens there with mode 0666 and
    // starts the accept thread. Throws IpcServerError. Called once.
    void start();
    // Ends the accept thread, closes the listening socket and removes the
    // socket file. Connections already accepted finish their request.
    // Idempotent.
    void stop();

    unsigned liveConnections() const;

    // Names that stand for the service rather than a person, in any case, and
    // the directory names "." and "..": a peer account so named counts as
    // unidentified, so no local account can pass for the service.
    static bool isReservedName(std::string_view name);
    static std::optional<std::string> platformPeerLookup(int fd);

private:
    void acceptLoop();
    void admit(int fd);
    void handle(int fd, uid_t account, std::chrono::steady_clock::time_point accepted);
    void finishConnection(uid_t account);

    const IpcServerOptions options_;
    const Dispatch dispatch_;
    const PeerLookup lookup_;
    const PeerIdLookup idLookup_;
    LineBudget accountLog_; // the error lines of each account
    // Counted apart, so that a flood of commands hides none of the account's
    // error lines.
    LineBudget commandLog_;
    LastStatusText lastStatus_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::thread acceptThread_;
    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionsDone_;
    unsigned live_ = 0;
    std::map<uid_t, unsigned> liveByAccount_;
};

} // namespace tessaron
