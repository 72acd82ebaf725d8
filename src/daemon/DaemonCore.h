#pragma once
// The daemon's central serialised object: every IPC request is executed by
// dispatch on the core's strand. A co_await inside an operation releases the
// strand, so other requests and background work may run there meanwhile.
#include <optional>
#include <string>

#include "daemon/DaemonState.h"
#include "daemon/Runtime.h"
#include "ipc/IpcMessages.h"

namespace tessaron {

// The long-lived objects the core reaches. Each lives for the whole process
// (or the whole test) and outlives the core.
struct DaemonCoreParts {
    Strand strand;
    DaemonState& state;
};

class DaemonCore {
public:
    static constexpr const char* notAvailableText = "This command is not available yet.";

    explicit DaemonCore(DaemonCoreParts parts);
    DaemonCore(const DaemonCore&) = delete;
    DaemonCore& operator=(const DaemonCore&) = delete;

    const Strand& strand() const { return strand_; }

    // Executes one request for the local account username; must run on
    // strand(). Never fails: every outcome is a reply.
    asio::awaitable<PipeResponse> dispatch(PipeCommand command, std::string username);

    // The status record as the given account sees it.
    asio::awaitable<TunnelStatus> buildTunnelStatus(std::string username);

private:
    // Command handlers of the workflows built on the tunnel engine, the
    // profile store, the management-server client, the auto-connect policy
    // and the updater. Each returns the command's one reply.
    asio::awaitable<PipeResponse> cmdConnect(std::string username, std::optional<std::string> profileName);
    asio::awaitable<PipeResponse> cmdDisconnect(std::string username, std::optional<std::string> profileName);
    asio::awaitable<PipeResponse> cmdUploadConfig(std::string username, std::optional<std::string> profileName,
                                                  std::optional<std::string> content);
    asio::awaitable<PipeResponse> cmdGetConfigInfo(std::string username);
    asio::awaitable<PipeResponse> cmdDeleteProfile(std::string username, std::optional<std::string> profileName);
    asio::awaitable<PipeResponse> cmdRegister(std::string username);
    // code is trimmed and not empty.
    asio::awaitable<PipeResponse> cmdMfaEnrollConfirm(std::string username, std::string code);
    asio::awaitable<PipeResponse> cmdSetBackendUrl(std::optional<std::string> dns);
    // The rows of the command table that the dispatcher carries out inline
    // around those components: the update check, the synchronising status,
    // the user's auto-connect switch, the offline notice and the log upload.
    asio::awaitable<PipeResponse> checkUpdateReply();
    asio::awaitable<PipeResponse> syncStatusReply(std::string username);
    asio::awaitable<PipeResponse> setAutoConnectReply(bool enabled);
    asio::awaitable<PipeResponse> notifyOfflineReply();
    asio::awaitable<PipeResponse> sendLogsReply();

    Strand strand_;
    DaemonState& state_;
};

} // namespace tessaron
