#pragma once
// The app's one road to the daemon: each call opens a new connection to the
// daemon's socket, sends one framed command, reads one framed reply and
// closes. Calls block; nothing is retried and nothing is logged here.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ipc/Error.h"
#include "ipc/IpcMessages.h"

namespace tessaron {

// What went wrong in one exchange. A reply or record that does not decode is
// not one of these: its IpcDecodeError passes through unchanged.
class IpcError : public Error {
public:
    enum class Kind { failure, other, daemonNotRunning, timedOut };

    // The daemon answered with success false.
    static IpcError failure(std::string text, bool isLanConflict);
    // A local failure, or a framing failure that is neither a time-out nor a
    // closed connection.
    static IpcError other(std::string text);
    static IpcError daemonNotRunning();
    static IpcError timedOut();

    Kind kind() const { return kind_; }
    bool isLanConflict() const { return isLanConflict_; }

private:
    IpcError(Kind kind, std::string text, bool isLanConflict)
        : Error(std::move(text)), kind_(kind), isLanConflict_(isLanConflict) {}
    Kind kind_;
    bool isLanConflict_;
};

// How long each command may take, for the whole exchange: connecting,
// sending and receiving together. Each is longer than the daemon's own waits
// for that command, so the app never gives up on an answer that is coming.
struct IpcTimeouts {
    using Duration = std::chrono::milliseconds;
    // Waits for the daemon's executor, which a starting tunnel holds for
    // some 10 s.
    Duration status{std::chrono::seconds(15)};
    // A heartbeat and an update check at once, each a 15 s server request;
    // the heartbeat's reply may then have a pending profile fetched (another
    // 15 s request) and a tunnel taken down before the status is built.
    Duration syncStatus{std::chrono::seconds(45)};
    // Claims staged profiles and reconnects the tunnels they replace.
    Duration getConfigInfo{std::chrono::seconds(60)};
    // A live registration: a 15 s server request.
    Duration registerClient{std::chrono::seconds(30)};
    // Registration gate (15 s), public-address lookup (5 s), tunnel start
    // (about 10 s), possibly behind another tunnel start.
    Duration connect{std::chrono::seconds(45)};
    // Tunnel teardown.
    Duration disconnect{std::chrono::seconds(20)};
    Duration deleteProfile{std::chrono::seconds(20)};
    Duration uploadConfig{std::chrono::seconds(15)};
    // Answered at once; the upload runs on in the daemon.
    Duration sendLogs{std::chrono::seconds(15)};
    // The code goes to the server: a 15 s request.
    Duration mfaEnrollConfirm{std::chrono::seconds(30)};
    Duration setBackendUrl{std::chrono::seconds(15)};
    // Sent while the app ends: it must not hold the end up for long.
    Duration notifyOffline{std::chrono::seconds(2)};
};

// Ends, from any thread, the exchanges of the clients that share it: the
// socket of each exchange in flight is shut down, which wakes its blocked
// send or receive, and every later exchange fails before it connects (as
// daemonNotRunning). Whoever abandons the exchanges drops their outcomes.
class IpcAbandon {
public:
    void abandon();

    // For the client: an exchange's socket from before it connects until
    // before it closes. enter is false once abandoned: the exchange must not
    // start.
    bool enter(int fd);
    void leave(int fd);

private:
    std::mutex mutex_;
    std::set<int> inFlight_;
    bool abandoned_ = false;
};

struct IpcClientOptions {
    std::string socketPath = "/var/run/tessaron.sock";
    IpcTimeouts timeouts;
};

class IpcClient {
public:
    // Without abandon, every exchange runs until it ends by itself or times out.
    explicit IpcClient(IpcClientOptions options = {}, std::shared_ptr<IpcAbandon> abandon = nullptr)
        : options_(std::move(options)), abandon_(std::move(abandon)) {}

    const IpcClientOptions& options() const { return options_; }

    // One exchange, bounded as a whole by timeout. Throws IpcError, or
    // IpcDecodeError for a reply that is not a PipeResponse.
    PipeResponse send(const PipeCommand& command, IpcTimeouts::Duration timeout) const;

    // The record a successful reply carries. Throws IpcError::failure for a
    // refusal, IpcError::other when the reply carries no record, and
    // IpcDecodeError for a record that does not decode.
    template <class Record>
    static Record decode(const PipeResponse& response) {
        return Record::fromJson(dataOf(response));
    }

    TunnelStatus status() const;
    TunnelStatus syncStatus() const;
    ConfigInfo getConfigInfo() const;
    RegistrationResult registerClient() const;
    void connect(const std::string& profile) const;
    void disconnect(const std::string& profile) const;
    void deleteProfile(const std::string& profile) const;
    void uploadConfig(const std::string& profile, const std::string& content) const;
    void sendLogs() const;
    void mfaEnrollConfirm(const std::string& code) const;
    // Drops the reply and every error.
    void notifyOffline() const noexcept;

private:
    static const std::string& dataOf(const PipeResponse& response);
    void sendChecked(const PipeCommand& command, IpcTimeouts::Duration timeout) const;

    IpcClientOptions options_;
    std::shared_ptr<IpcAbandon> abandon_;
};

} // namespace tessaron
