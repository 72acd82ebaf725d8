/*
 * Turns each local request into exactly one reply and builds the per-account status. The
 * constructor binds the long-lived parts passed in, and `dispatch` hands each command to its
 * handler. Before dispatching, `dispatch` brings any profile name to NFC and, for commands that
 * act on an existing profile, maps it to the name the store actually holds. The status is built
 * from several sources: the shared state's snapshot, the profile store's listing for that account,
 * the auto-connect switch and the server address.
 */
#include "daemon/DaemonCore.h"

#include "backend/BackendClient.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/LoopWaiter.h"
#include "daemon/NetworkMonitor.h"
#include "daemon/PowerMonitor.h"
#include "ipc/UnicodeText.h"
#include "platform/PrimaryDns.h"
#include "tunnel/ConfigManager.h"

namespace tessaron {

// An empty resolver list means the system's own resolver files are used; a non-empty list, as a
// test might pass, replaces them.
DaemonCore::DaemonCore(DaemonCoreParts parts)
    : strand_(std::move(parts.strand)), state_(parts.state), backend_(parts.backend), configs_(parts.configs),
      autoConnect_(parts.autoConnect), registration_(parts.registration), clock_(parts.clock),
      waiter_(parts.waiter), timings_(parts.timings), updater_(parts.updater), diagnostics_(parts.diagnostics),
      engine_(parts.engine), blockingPool_(parts.blockingPool), tunnelTimings_(parts.tunnelTimings),
      routeProbeTarget_(std::move(parts.routeProbeTarget)),
      resolverFiles_(parts.resolverFiles.empty() ? platform::systemResolverFiles() : std::move(parts.resolverFiles)) {}

// The network and power watchers are stopped first, so that no new reaction is started while the
// core is being torn down.
DaemonCore::~DaemonCore() { stopMonitors(); }

bool DaemonCore::shuttingDown() const { return waiter_.stopped(); }

// The base URL is read once, so that `backendUrl` and `backendUnconfigured` always agree. For
// example, an empty address gives "" and true.
asio::awaitable<TunnelStatus> DaemonCore::buildTunnelStatus(std::string username) {
    TunnelStatus status = state_.buildStatusSnapshot(username);
    const std::string backendUrl = backend_.baseUrl();
    const std::optional<std::string> serverProfile = state_.getServerProfileName();
    // The server's profile name, which may be absent, goes into the listing. The listing's two
    // parts are then moved into the status.
    ConfigManager::UserProfiles profiles = configs_.userProfiles(username, serverProfile);
    status.availableProfiles = std::move(profiles.all);
    status.deletableProfiles = std::move(profiles.deletable);
    status.hasStagedConfig = configs_.hasStagedConfig();
    status.autoConnectEnabled = autoConnect_.isEnabled();
    status.backendUrl = backendUrl;
    status.backendUnconfigured = backendUrl.empty();
    co_return status;
}

asio::awaitable<PipeResponse> DaemonCore::dispatch(PipeCommand command, std::string username, AccountLog accountLog) {
    // Runs before any checks, so even a request that is then refused counts as the app having been
    // seen.
    state_.markAppSeen();
    // Names are stored, listed and looked up in NFC; a name typed with
    // combining marks must find the same profile.
    if (command.profileName) command.profileName = normalizedNfc(*command.profileName);
    // A profile stored under another form, before names were brought to NFC,
    // is found by its NFC form too, so that its owner can use and remove it.
    const bool namesStoredProfile = command.command == CommandType::connect ||
                                    command.command == CommandType::disconnect ||
                                    command.command == CommandType::deleteProfile;
    // Only connect, disconnect and deleteProfile get the stored name. An upload keeps the NFC
    // form, so a newly stored profile is always saved under NFC.
    if (command.profileName && namesStoredProfile)
        command.profileName = configs_.storedName(username, *command.profileName);
    PipeResponse reply;
    switch (command.command) {
    case CommandType::connect:
        reply = co_await cmdConnect(username, command.profileName);
        break;
    case CommandType::disconnect:
        reply = co_await cmdDisconnect(username, command.profileName);
        break;
    case CommandType::status: {
        TunnelStatus status = co_await buildTunnelStatus(username);
        reply = PipeResponse::ok(status);
        break;
    }
    case CommandType::uploadConfig:
        reply = co_await cmdUploadConfig(username, command.profileName, command.configContent);
        break;
    case CommandType::getConfigInfo:
        reply = co_await cmdGetConfigInfo(username);
        break;
    case CommandType::checkUpdate: {
        const VersionCheckResult result = co_await cmdCheckUpdate();
        reply = PipeResponse::ok(result);
        break;
    }
    case CommandType::registerClient:
        reply = co_await cmdRegister(username);
        break;
    case CommandType::syncStatus:
        reply = co_await syncStatusReply(username);
        break;
    case CommandType::setAutoConnect:
        // A missing flag is refused here, and the auto-connect policy is left unchanged.
        if (!command.autoConnectEnabled) {
            reply = PipeResponse::fail("AutoConnectEnabled must be specified.");
        } else {
            reply = co_await setAutoConnectReply(*command.autoConnectEnabled);
        }
        break;
    case CommandType::deleteProfile:
        reply = co_await cmdDeleteProfile(username, command.profileName);
        break;
    case CommandType::notifyOffline:
        reply = co_await notifyOfflineReply();
        break;
    case CommandType::mfaEnrollConfirm: {
        // The code is trimmed before checking, so a code of only spaces, such as "  ", becomes
        // empty. It is then refused without asking the server, which keeps `cmdMfaEnrollConfirm`'s
        // rule that its code is trimmed and non-empty.
        const std::string code = command.mfaCode ? std::string(trimSpaces(*command.mfaCode)) : std::string();
        if (code.empty()) {
            reply = PipeResponse::fail("A TOTP code is required.");
        } else {
            reply = co_await cmdMfaEnrollConfirm(username, code);
        }
        break;
    }
    case CommandType::sendLogs:
        reply = co_await sendLogsReply();
        break;
    // This is the only handler given the request's account log, so its refusals count against that
    // account's line budget.
    case CommandType::setBackendUrl:
        reply = co_await cmdSetBackendUrl(username, command.backendDns, accountLog);
        break;
    }
    co_return reply;
}

} // namespace tessaron
