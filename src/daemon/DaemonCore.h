#pragma once
// The daemon's central serialised object: every IPC request is executed by
// dispatch on the core's strand. A co_await inside an operation releases the
// strand, so other requests and background work may run there meanwhile.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/DaemonState.h"
#include "daemon/Runtime.h"
#include "daemon/SyncTimings.h"
#include "ipc/IpcMessages.h"

namespace tessaron {

class AutoConnectConfig;
class BackendClient;
class Clock;
class ConfigManager;
class Diagnostics;
class LoopWaiter;
class RegistrationStore;
class Updater;

// The long-lived objects the core reaches. Each lives for the whole process
// (or the whole test) and outlives the core.
struct DaemonCoreParts {
    Strand strand;
    DaemonState& state;
    BackendClient& backend;
    ConfigManager& configs;
    AutoConnectConfig& autoConnect;
    const RegistrationStore& registration;
    const Clock& clock;
    LoopWaiter& waiter; // the background loops' pauses
    SyncTimings timings;
    Updater& updater;
    const Diagnostics& diagnostics;
};

// What an explicit registration learnt: the active flag when the server
// answered, otherwise the reason it did not.
struct LiveRegistration {
    std::optional<bool> isActive;
    std::optional<std::string> reason;

    bool operator==(const LiveRegistration&) const = default;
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

    // Announces this machine to the management server and applies the whole
    // status reply. Does nothing while no server address is configured.
    asio::awaitable<void> heartbeatOnce(std::string username);
    // The same announcement, of which only the active flag is applied.
    asio::awaitable<LiveRegistration> liveRegister(std::string username);
    // Applies one status reply: every field, then the actions it asks for.
    asio::awaitable<void> processStatusResponse(nlohmann::json reply);

    // The heartbeat, long-poll and update loops, on the core's strand. They
    // run until stopLoops(), which ends them at their next pause or check.
    void startLoops();
    void stopLoops();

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
    // Any account may set the first server address; changing it takes an
    // administrator, since the server decides which profiles and which
    // installer this root daemon takes.
    asio::awaitable<PipeResponse> cmdSetBackendUrl(std::string username, std::optional<std::string> dns);
    // Starts the installation, not awaited, when a newer version exists.
    asio::awaitable<VersionCheckResult> cmdCheckUpdate();
    // The rows of the command table that the dispatcher carries out inline
    // around those components: the synchronising status, the user's
    // auto-connect switch, the offline notice and the log upload.
    asio::awaitable<PipeResponse> syncStatusReply(std::string username);
    asio::awaitable<PipeResponse> setAutoConnectReply(bool enabled);
    asio::awaitable<PipeResponse> notifyOfflineReply();
    asio::awaitable<PipeResponse> sendLogsReply();

    // The register request with this machine's record; the reply object, or
    // no value when none came.
    asio::awaitable<std::optional<nlohmann::json>> sendRegistration(std::string username);

    // The work a status reply may ask for.
    asio::awaitable<void> fetchPendingConfig();
    void stageCarriedProfile(const std::string& fileName, const std::string& content);
    asio::awaitable<void> handlePendingDelete(std::string name);
    // A connect or disconnect under a service label; the reply goes only to
    // the log, and only when the workflow is not there to carry it out.
    asio::awaitable<void> serverRequestedConnect(std::string label, std::string profile);
    asio::awaitable<void> serverRequestedDisconnect(std::string label, std::string profile);
    void serverRequestedLogUpload();
    // Collects the diagnostics bundle, holding the strand while it does, and
    // uploads it; the outcome goes only to the log.
    asio::awaitable<void> uploadLogs(std::string trigger);
    void serverRequestedUpdate();

    asio::awaitable<void> heartbeatLoop();
    asio::awaitable<void> pollLoop();
    asio::awaitable<void> updateLoop();
    // One pass of the update loop: the check and, when one is found, the
    // installation.
    asio::awaitable<void> updateCheckOnce();

    Strand strand_;
    DaemonState& state_;
    BackendClient& backend_;
    ConfigManager& configs_;
    AutoConnectConfig& autoConnect_;
    const RegistrationStore& registration_;
    const Clock& clock_;
    LoopWaiter& waiter_;
    const SyncTimings timings_;
    Updater& updater_;
    const Diagnostics& diagnostics_;
};

} // namespace tessaron
