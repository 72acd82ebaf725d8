// The core's exchange with the management server: the heartbeat and the
// explicit registration, applying a status reply, and the actions a reply
// asks for.
#include "backend/BackendClient.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/DaemonCore.h"
#include "base/JsonObject.h"
#include "daemon/RegistrationStore.h"
#include "daemon/StatusReply.h"
#include "ipc/ProfileNameHelper.h"
#include "ipc/UnicodeText.h"
#include "platform/HostInfo.h"
#include "tunnel/ConfigManager.h"

#include <utility>

namespace tessaron {

namespace {

// Labels under which the server's own requests run, in place of an account.
constexpr const char* pendingConnectLabel = "PendingConnect";
constexpr const char* pendingDisconnectLabel = "PendingDisconnect";
constexpr const char* mfaExpiredLabel = "MfaSessionExpired";

// The most pushed profiles that one reply may stage: what one account's
// store may hold. A server that carries more sends the rest again later.
constexpr size_t maxStagedPerReply = 1000;

// kind: "foreign config" or "pending config"; after: how many more were
// left out with it.
std::string notStagedLine(const std::string& kind, const std::string& fileName, size_t after,
                          const std::string& reason) {
    return "Could not stage " + kind + " " + quotedForLog(fileName) +
           (after > 0 ? " nor the " + std::to_string(after) + " after it" : "") + ": " + reason;
}

} // namespace

asio::awaitable<std::optional<nlohmann::json>> DaemonCore::sendRegistration(std::string username) {
    // Read one after another, so they may come from slightly different moments.
    const std::string clientId = state_.clientId().upperText();
    const std::string hostname = platform::hostName();
    const bool trayRunning = state_.isAppRunning();
    std::vector<std::string> profiles = configs_.allProfiles();
    std::optional<nlohmann::json> reply =
        co_await backend_.registerClient(clientId, hostname, username, std::move(profiles), trayRunning);
    co_return reply;
}

asio::awaitable<void> DaemonCore::heartbeatOnce(std::string username) {
    if (backend_.baseUrl().empty()) co_return;
    std::optional<nlohmann::json> reply = co_await sendRegistration(username);
    if (!reply) {
        state_.setBackendReachable(false);
        co_return;
    }
    co_await processStatusResponse(std::move(*reply));
}

asio::awaitable<LiveRegistration> DaemonCore::liveRegister(std::string username) {
    if (backend_.baseUrl().empty()) co_return LiveRegistration{std::nullopt, "No backend server configured yet."};
    const std::optional<nlohmann::json> reply = co_await sendRegistration(username);
    if (!reply) {
        state_.setBackendReachable(false);
        co_return LiveRegistration{std::nullopt, "Registration server unreachable."};
    }
    state_.setBackendReachable(true);
    const bool isActive = JsonObject(*reply).boolean("IsActive").value_or(false);
    state_.updateRegistration(isActive);
    registration_.save(state_.clientId(), isActive, clock_.wallNow());
    co_return LiveRegistration{isActive, std::nullopt};
}

asio::awaitable<void> DaemonCore::processStatusResponse(nlohmann::json reply) {
    const StatusReply r = StatusReply::read(reply);

    state_.setBackendReachable(true);
    state_.updateRegistration(r.isActive);
    registration_.save(state_.clientId(), r.isActive, clock_.wallNow());
    state_.setHeartbeatInterval(r.heartbeatIntervalMinutes);
    state_.setServerProfileName(r.serverProfileName);
    backend_.setChannel(r.updateChannel);
    backend_.setApiKey(r.clientApiKey);
    state_.setSkipConnectivityCheck(r.skipConnectivityCheck);
    autoConnect_.updateFromBackend(r.autoConnectEnabled, r.autoConnectEnabled, r.autoConnectProfileName,
                                   r.trustedNetworks);
    autoConnect_.persist();
    state_.setServerGateway(r.serverVpnIp, r.serverHealthPort);
    state_.setRemoteLanCidrs(r.remoteLanCidrs);
    state_.setMfaState(r.mfa);

    if (r.hasPendingConfig) co_await fetchPendingConfig();
    if (!r.carriedProfiles.empty()) co_await stageCarriedProfiles(r.carriedProfiles);
    if (r.pendingConnect && !state_.isConnected(*r.pendingConnect))
        spawnFollowUp(strand_, serverRequestedConnect(pendingConnectLabel, *r.pendingConnect),
                      "Server-requested connect");
    if (r.pendingDisconnect && state_.isConnected(*r.pendingDisconnect))
        spawnFollowUp(strand_, serverRequestedDisconnect(pendingDisconnectLabel, *r.pendingDisconnect),
                      "Server-requested disconnect");
    if (r.mfa.required) {
        // The name stored a moment ago; another reply may have changed it since.
        const std::optional<std::string> serverProfile = state_.getServerProfileName();
        if (serverProfile && state_.isConnected(*serverProfile))
            spawnFollowUp(strand_, serverRequestedDisconnect(mfaExpiredLabel, *serverProfile),
                          "Disconnect after the two-factor session expired");
    }
    if (r.pendingDelete) co_await handlePendingDelete(*r.pendingDelete);
    if (r.logUploadRequested) serverRequestedLogUpload();
    if (r.forceUpdate) serverRequestedUpdate();
}

asio::awaitable<void> DaemonCore::fetchPendingConfig() {
    const std::optional<nlohmann::json> reply = co_await backend_.getPendingConfig(state_.clientId().upperText());
    if (!reply) co_return;
    const JsonObject pending(*reply);
    std::optional<std::string> fileName = pending.string("FileName");
    if (fileName) *fileName = normalizedNfc(*fileName); // the store keeps names in NFC
    const std::optional<std::string> content = pending.string("Content");
    if (!fileName || fileName->empty() || !content || content->empty()) co_return;
    if (!ProfileNameHelper::isValid(*fileName)) {
        logError("Ignored pending config with an invalid file name: " + quotedForLog(*fileName));
        co_return;
    }
    // Each write is synced: off the core.
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto stage = [this, name = *fileName, text = *content] { return configs_.saveStagedConfig(name, text); };
    const std::optional<std::string> failure = co_await offload(blockingPool_, std::move(stage));
    if (failure) {
        logError(notStagedLine("pending config", *fileName, 0, *failure));
        co_return;
    }
    log("Staged pending config: " + escapedForLog(*fileName));
}

asio::awaitable<void> DaemonCore::stageCarriedProfiles(std::vector<CarriedProfile> carried) {
    if (carried.size() > maxStagedPerReply) {
        logError("Left out " + std::to_string(carried.size() - maxStagedPerReply) + " of the " +
                 std::to_string(carried.size()) + " foreign configs of one reply: at most " +
                 std::to_string(maxStagedPerReply) + " are staged from a reply");
        carried.resize(maxStagedPerReply);
    }
    std::vector<PushedProfile> named;
    for (const CarriedProfile& profile : carried)
        if (ProfileNameHelper::isValid(profile.fileName)) named.push_back(PushedProfile{profile.fileName, profile.content});
    const size_t count = named.size();
    StagingOutcome outcome;
    // A thousand synced writes take a while: off the core.
    if (count > 0) {
        auto stage = [this, named = std::move(named)] { return configs_.stageConfigs(named); };
        outcome = co_await offload(blockingPool_, std::move(stage));
    }
    // Told in the reply's order.
    size_t next = 0;
    for (const CarriedProfile& profile : carried) {
        if (!ProfileNameHelper::isValid(profile.fileName)) {
            logError("Ignored foreign config with an invalid file name: " + quotedForLog(profile.fileName));
            continue;
        }
        if (next < outcome.staged)
            log("Staged foreign config: " + escapedForLog(profile.fileName));
        else if (next == outcome.staged && outcome.failure)
            logError(notStagedLine("foreign config", profile.fileName, count - next - 1, *outcome.failure));
        ++next;
    }
}

asio::awaitable<void> DaemonCore::handlePendingDelete(std::string name) {
    if (!ProfileNameHelper::isStoredName(name)) {
        logError("Ignored request to delete a profile with an invalid name: " + quotedForLog(name));
        co_return;
    }
    // Every account's profile of the name goes: all their work on it ends
    // first, and theirs waits for this.
    co_await awaitNameIdle(inFlight_, name);
    const ProfileTurn turn(inFlight_, strand_, ProfileKey{"", name}, "");
    if (state_.isConnected(name)) {
        const bool wentDown = co_await tunnelDown(name);
        if (!wentDown) co_return;
        state_.setDisconnected(name);
    }
    auto remove = [this, name] { return configs_.deleteProfile(name); };
    co_await offload(blockingPool_, std::move(remove));
    log("Deleted profile (admin): " + escapedForLog(name));
}

asio::awaitable<void> DaemonCore::serverRequestedConnect(std::string label, std::string profile) {
    co_await cmdConnect(label, profile);
}

asio::awaitable<void> DaemonCore::serverRequestedDisconnect(std::string label, std::string profile) {
    co_await disconnectAsLabel(label, profile);
}

asio::awaitable<PipeResponse> DaemonCore::cmdRegister(std::string username) {
    asio::awaitable<PipeResponse> work = registerOnce(username);
    PipeResponse reply = co_await registering_.run(std::move(work));
    co_return reply;
}

asio::awaitable<PipeResponse> DaemonCore::registerOnce(std::string username) {
    const LiveRegistration outcome = co_await liveRegister(username);
    RegistrationResult result;
    if (!outcome.isActive) {
        result.message = "Could not reach the registration server. Please try again later.";
    } else if (*outcome.isActive) {
        result.isActive = true;
        result.message = "VPN access is active.";
    } else {
        result.message = "Registration submitted. Contact your administrator to activate this machine.";
    }
    co_return PipeResponse::ok(result);
}

asio::awaitable<PipeResponse> DaemonCore::syncStatusReply(std::string username) {
    asio::awaitable<void> work = syncWithServer(username);
    co_await syncing_.run(std::move(work));
    // Each account's own status, built once the shared exchange has ended.
    TunnelStatus status = co_await buildTunnelStatus(username);
    co_return PipeResponse::ok(status);
}

asio::awaitable<void> DaemonCore::syncWithServer(std::string username) {
    using namespace asio::experimental::awaitable_operators;
    // The update check's own reply is not needed: its effect shows in the status.
    auto both = heartbeatOnce(username) && cmdCheckUpdate();
    co_await std::move(both);
}

asio::awaitable<PipeResponse> DaemonCore::setAutoConnectReply(bool enabled) {
    autoConnect_.setUserEnabled(enabled);
    // The person who flipped the switch hears that it will not survive a
    // restart; a status reply's write fails quietly and is tried again with
    // the next one.
    if (const std::optional<std::string> failure = autoConnect_.persist()) {
        logError(*failure);
        co_return PipeResponse::fail(*failure);
    }
    co_return PipeResponse::ok();
}

asio::awaitable<PipeResponse> DaemonCore::notifyOfflineReply() {
    spawnFollowUp(strand_, backend_.notifyOffline(state_.clientId().upperText()), "Offline notice");
    co_return PipeResponse::ok();
}

} // namespace tessaron
