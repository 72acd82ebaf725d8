#pragma once
// The daemon's central serialised object: every IPC request is executed by
// dispatch on the core's strand. A co_await inside an operation releases the
// strand, so other requests and background work may run there meanwhile.
//
// Slow work never runs on the core: a status or a listing must not wait for
// what one account asked of the tunnel engine. A bring-up or teardown runs on
// the lane of the account it is for (AccountLanes): a thread of that
// account's own while it has work, so one account's slow bring-up (a wide
// profile, a name that never resolves) holds that account's later work and
// nobody else's. What holds the lanes' threads is their accounts' queued
// work, one account's pieces one after another, so there are never more
// threads than accounts with work under way; the engine keeps its table of
// processes behind its own lock and each wireguard-go has the kernel pick its
// interface name, so lanes run side by side.
//
// What keeps the state right across these waits is the profile's turn
// (ProfileTurn), which belongs to the account whose profile it is: a connect
// takes it, and does its conflict check with the bring-ups under way, before
// its first wait; a teardown or a delete takes it too, so that work on one
// profile happens one at a time and a delete that races a connect sees it
// either not begun or finished. Work on a running tunnel takes its owner's
// turn. Another account's work on a profile of the same name never makes a
// command wait: markers, interface records and the service state are keyed
// by the tunnel's name, so where the name is already up or coming up for
// another account the command is refused at once, saying so. A pending
// bring-up holds its networks against other connects, and a refusal for it
// says that another account's tunnel is coming up, since the refused account
// cannot see it in its status. The service state changes only after the last
// wait, so a status shows only tunnels that were up at the time, each once.
//
// Two-factor codes queue per account (AccountQueue): each account's codes
// are checked one after another, a few at most waiting, so one account's
// codes never refuse or hold another's.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "daemon/AccountLanes.h"
#include "daemon/AccountQueue.h"
#include "daemon/DaemonState.h"
#include "daemon/ProfileTurn.h"
#include "base/Runtime.h"
#include "base/SharedOutcome.h"
#include "daemon/SyncTimings.h"
#include "daemon/TunnelTimings.h"
#include "ipc/IpcMessages.h"
#include "platform/PathMonitor.h"
#include "platform/PowerEvents.h"

namespace tessaron {

class AutoConnectConfig;
class BackendClient;
class Clock;
class ConfigManager;
struct CarriedProfile;
struct ClaimOutcome;
class Diagnostics;
class LoopWaiter;
class NetworkMonitor;
class PowerMonitor;
class RegistrationStore;
class Updater;
class TunnelEngine;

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
    TunnelEngine& engine;
    // The gateway probes' transfers, and the profile store's writes.
    asio::thread_pool& blockingPool;
    TunnelTimings tunnelTimings;
    // The address whose route tells the machine's own LAN address.
    std::string routeProbeTarget;
    // Where the system's primary DNS server is read; empty: the system's
    // resolver files.
    std::vector<std::string> resolverFiles = {};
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
    explicit DaemonCore(DaemonCoreParts parts);
    ~DaemonCore();
    DaemonCore(const DaemonCore&) = delete;
    DaemonCore& operator=(const DaemonCore&) = delete;

    const Strand& strand() const { return strand_; }

    // Where an error line that a request of an account causes goes, so that
    // it counts against that account's line budget.
    using AccountLog = std::function<void(const std::string& line)>;

    // Executes one request for the local account username; must run on
    // strand(). Never fails: every outcome is a reply. accountLog: where the
    // request's error lines go; none: the log.
    asio::awaitable<PipeResponse> dispatch(PipeCommand command, std::string username, AccountLog accountLog = {});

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

    // Takes into the service state the tunnels an earlier daemon process left
    // running, owned by no account. Run once at start-up.
    asio::awaitable<void> reconcileActiveTunnels();
    // Verifies every active tunnel again, after the network has changed or
    // the machine has woken; a tunnel verified through its gateway that no
    // longer answers is taken down.
    asio::awaitable<void> reverifyActiveTunnels();

    // The watchers of the network path and of wake from sleep, started once
    // at start-up after the adoption of running tunnels (a second start
    // replaces the first). Each report starts one reaction: a pause, the
    // re-verification of every tunnel, then the auto-connect action. Reports
    // that come while a reaction runs are dropped. stopMonitors() ends the
    // watching; a reaction already under way ends at its pause once the
    // loops have been stopped.
    void startNetworkMonitor(std::unique_ptr<platform::PathMonitor> paths);
    void startPowerMonitor(std::unique_ptr<platform::PowerEvents> power);
    void stopMonitors();

    // Connects outside every trusted network and disconnects inside one, as
    // the auto-connect policy says, under the label "AutoConnect"; at most
    // once per autoActionInterval. Never fails outward.
    asio::awaitable<void> autoConnectAction();

private:
    // Command handlers of the workflows built on the tunnel engine, the
    // profile store, the management-server client, the auto-connect policy
    // and the updater. Each returns the command's one reply.
    asio::awaitable<PipeResponse> cmdConnect(std::string username, std::optional<std::string> profileName);
    // A disconnect requested by a local account: the owner rule applies,
    // also to a named tunnel.
    asio::awaitable<PipeResponse> cmdDisconnect(std::string username, std::optional<std::string> profileName);
    // A disconnect under a service label: a named tunnel goes down whoever
    // owns it; without a name the owner rule still applies.
    asio::awaitable<PipeResponse> disconnectAsLabel(std::string label, std::optional<std::string> profileName);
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
    asio::awaitable<PipeResponse> cmdSetBackendUrl(std::string username, std::optional<std::string> dns,
                                                   AccountLog accountLog = {});
    // Starts the installation, not awaited, when a newer version exists.
    asio::awaitable<VersionCheckResult> cmdCheckUpdate();
    // The rows of the command table that the dispatcher carries out inline
    // around those components: the synchronising status, the user's
    // auto-connect switch, the offline notice and the log upload.
    asio::awaitable<PipeResponse> syncStatusReply(std::string username);
    asio::awaitable<PipeResponse> setAutoConnectReply(bool enabled);
    asio::awaitable<PipeResponse> notifyOfflineReply();
    asio::awaitable<PipeResponse> sendLogsReply();

    // What register, syncStatus and mfaEnrollConfirm ask of the server, run
    // once for all the requests of a kind that come while it runs.
    asio::awaitable<PipeResponse> registerOnce(std::string username);
    asio::awaitable<void> syncWithServer(std::string username);
    asio::awaitable<PipeResponse> confirmMfaOnce(std::string username, std::string code);

    // The register request with this machine's record; the reply object, or
    // no value when none came.
    asio::awaitable<std::optional<nlohmann::json>> sendRegistration(std::string username);

    // The connect workflow's parts.
    asio::awaitable<std::optional<PipeResponse>> registrationGate();
    asio::awaitable<void> connectEvent(std::string username, std::string tunnel, std::string wanIp);
    asio::awaitable<void> verifyAfterConnect(std::string tunnel, std::string iface);
    // Probes the gateway until it answers or deadline passes; true when it
    // answered.
    asio::awaitable<bool> probeGatewayUntil(GatewayProbeTarget gateway, std::chrono::steady_clock::time_point deadline);
    bool handshakeIsFresh(const std::string& iface) const;
    asio::awaitable<void> reverifyTunnel(ConnectedTunnelInfo tunnel, std::chrono::steady_clock::time_point deadline);

    asio::awaitable<PipeResponse> disconnect(std::string requester, std::optional<std::string> profileName,
                                             bool localAccount);
    // Stops the tunnel's process and removes its marker and DNS entry, on a
    // lane; the caller holds the profile's turn and removes its entry from
    // the service state afterwards. False, and nothing done, once shutdown
    // has begun: tunnels outlive the daemon.
    asio::awaitable<bool> tunnelDown(std::string profile);
    // Waits until no work on the account's profile is under way and, when a
    // tunnel of that name runs or is coming up that the account may act on
    // under another owner (one of the daemon's own), none on that either. The
    // caller takes its turn, and that tunnel's, before its next wait.
    asio::awaitable<void> awaitOwnTurn(ProfileKey key);
    // The turn of the daemon's own tunnel of that name that the account's
    // work on its profile shares; none when no such tunnel runs or comes up.
    std::optional<ProfileKey> sharedTunnelKey(const ProfileKey& key) const;
    // Waits until no work on the running tunnel of that name is under way;
    // then the tunnel, whose owner's turn the caller takes before its next
    // wait, or none when it no longer runs.
    asio::awaitable<std::optional<TunnelEntry>> awaitTunnelTurn(std::string name);
    // Whether work holds the key's turn, or the daemon's own on its name.
    bool turnTaken(const ProfileKey& key) const;
    // Shutdown has begun: the loops' pauses have been stopped.
    bool shuttingDown() const;
    // The refusal of a teardown or start asked for while shutting down.
    static const char* const shuttingDownText;
    void startDisconnectEvent(const std::string& username, const std::string& tunnel);
    // Watches the tunnel's wireguard-go from now on; its end without a
    // teardown removes the tunnel. On the strand.
    void watchTunnelProcess(const std::string& profile, pid_t pid);
    void forgetTunnelProcess(const std::string& profile);
    asio::awaitable<void> tunnelProcessEnded(std::string profile, pid_t pid);
    // Removes a tunnel whose wireguard-go has ended as a teardown would, with
    // its own log line. expected: the process seen to end, if known. The
    // caller holds the profile's turn.
    asio::awaitable<void> removeEndedTunnel(std::string profile, std::optional<pid_t> expected);
    asio::awaitable<void> reconnectIfReplaced(std::string username, std::vector<std::string> stagedNames);

    // The work a status reply may ask for.
    asio::awaitable<void> fetchPendingConfig();
    asio::awaitable<void> stageCarriedProfiles(std::vector<CarriedProfile> carried);
    // Claims what the server staged into the user's store, off the core,
    // and logs the pushed profiles refused for their values.
    asio::awaitable<ClaimOutcome> claimStaged(std::string username);
    // Why the profile the connect read may not come up, the first time
    // also logged.
    std::optional<std::string> refusedStoredProfile(const std::string& username, const std::string& profile,
                                                    const std::string& content);
    asio::awaitable<void> handlePendingDelete(std::string name);
    // A connect or disconnect under a service label; nobody gets the reply.
    asio::awaitable<void> serverRequestedConnect(std::string label, std::string profile);
    asio::awaitable<void> serverRequestedDisconnect(std::string label, std::string profile);
    void serverRequestedLogUpload();
    // Starts the upload under trigger unless one is running, which then
    // serves this request too. On the strand.
    void startLogUpload(const std::string& trigger);
    // Collects the diagnostics bundle, holding the strand while it does, and
    // uploads it; the outcome goes only to the log.
    asio::awaitable<void> uploadLogs(std::string trigger);
    void serverRequestedUpdate();

    void startNetworkChangeReaction(bool wake);
    asio::awaitable<void> handleNetworkChange(bool wake);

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
    TunnelEngine& engine_;
    asio::thread_pool& blockingPool_;
    const TunnelTimings tunnelTimings_;
    const std::string routeProbeTarget_;

    // The profiles whose bring-up, teardown or delete is under way. Touched
    // only on the strand.
    ProfileWorkTable inFlight_;

    const std::vector<std::string> resolverFiles_;
    // The watch on each running tunnel's wireguard-go (none while its end is
    // being handled). Touched only on the strand.
    struct ProcessWatch {
        pid_t pid;
        std::unique_ptr<asio::posix::stream_descriptor> exit;
    };
    std::map<std::string, ProcessWatch> processWatches_;
    // A reaction to a network change or wake is running. Touched only on the
    // strand.
    bool handlingNetworkChange_ = false;
    // A log upload has been started and has not ended. Touched only on the
    // strand.
    bool uploadingLogs_ = false;
    // The server requests made for accounts: one of each kind at a time, its
    // outcome shared with those that come meanwhile. Touched only on the
    // strand.
    SharedOutcome<PipeResponse> registering_;
    SharedOutcome<void> syncing_;
    // Each account's two-factor codes, one checked at a time and a few
    // waiting; a request of a code of the same account already waiting or
    // being checked shares its outcome. Touched only on the strand.
    static constexpr size_t maxQueuedMfaCodes = 3;
    AccountQueue<PipeResponse> confirmingMfa_{maxQueuedMfaCodes};
    // The refusals of stored profiles at connect already logged, as account,
    // profile and reason. Touched only on the strand.
    std::set<std::tuple<std::string, std::string, std::string>> loggedRefusals_;
    // When the auto-connect action last connected or disconnected; none yet.
    // Touched only by that action.
    std::optional<std::chrono::steady_clock::time_point> lastAutoAction_;
    // The tunnel engine's lanes, one per account with work under way. Gone
    // before anything its work reaches.
    AccountLanes lanes_;
    // Last, so that they stop before anything they reach goes.
    std::unique_ptr<NetworkMonitor> netMonitor_;
    std::unique_ptr<PowerMonitor> powerMonitor_;
};

} // namespace tessaron
