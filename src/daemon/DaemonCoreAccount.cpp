// The commands that pass a user's request on to the management server or the
// updater: the two-factor enrolment code, the server address and the update
// check; and the updater's other two callers in the core, the hourly check
// and the update a status reply forces.
#include "backend/BackendClient.h"
#include "backend/Updater.h"
#include "daemon/DaemonCore.h"
#include "ipc/ServerAddressExample.h"
#include "platform/Administrators.h"

namespace tessaron {

asio::awaitable<PipeResponse> DaemonCore::cmdMfaEnrollConfirm(std::string username, std::string code) {
    // The code is the request's own: only a request of the same account with
    // the same code shares a check; the account's other codes wait their
    // turn, and no other account's codes hold or refuse them.
    asio::awaitable<PipeResponse> work = confirmMfaOnce(username, code);
    std::optional<PipeResponse> reply = co_await confirmingMfa_.run(username, code, std::move(work));
    if (!reply)
        co_return PipeResponse::fail("Too many of your two-factor codes are waiting to be checked. Please wait for "
                                     "their answers before sending another.");
    co_return *reply;
}

asio::awaitable<PipeResponse> DaemonCore::confirmMfaOnce(std::string username, std::string code) {
    const std::string clientId = state_.clientId().upperText();
    const bool accepted = co_await backend_.confirmMfaEnrollment(clientId, code);
    if (!accepted) co_return PipeResponse::fail("That code was not accepted. Please try again.");
    // Brings the server's new two-factor state to the status at once.
    spawnFollowUp(strand_, heartbeatOnce(username), "Heartbeat after two-factor enrolment");
    co_return PipeResponse::ok();
}

asio::awaitable<PipeResponse> DaemonCore::cmdSetBackendUrl(std::string username, std::optional<std::string> dns,
                                                         AccountLog accountLog) {
    // The server address is the daemon's root of trust: the server pushes
    // profiles and forces installers. So only an administrator sets it, the
    // first one included.
    // Any account may ask as often as it likes; its budget holds the lines.
    auto accountError = [&accountLog](const std::string& line) {
        if (accountLog)
            accountLog(line);
        else
            logError(line);
    };
    if (!platform::isAdministrator(username)) {
        accountError("Refused to change the server address for " + username + ": not an administrator");
        co_return PipeResponse::fail("Only an administrator can change the server address.");
    }
    switch (BackendClient::checkAddress(dns)) {
    case BackendClient::AddressCheck::empty:
        co_return PipeResponse::fail(invalidServerAddressText());
    case BackendClient::AddressCheck::malformed:
        co_return PipeResponse::fail("The server address is not valid.");
    case BackendClient::AddressCheck::usable:
        break;
    }
    std::optional<std::string> adopted;
    std::string failure;
    try {
        adopted = backend_.setBaseUrl(std::move(dns));
    } catch (const std::system_error& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        accountError(failure);
        co_return PipeResponse::fail(failure);
    }
    if (!adopted) co_return PipeResponse::fail(invalidServerAddressText());
    // The new server hears from this machine at once.
    spawnFollowUp(strand_, heartbeatOnce(""), "Heartbeat to the new server");
    co_return PipeResponse::ok();
}

asio::awaitable<VersionCheckResult> DaemonCore::cmdCheckUpdate() {
    const Updater::CheckResult result = co_await updater_.check();
    state_.setUpdateAvailable(result.available);
    if (result.available) spawnFollowUp(strand_, updater_.checkAndApply(), "Update");
    VersionCheckResult reply;
    reply.updateAvailable = result.available;
    reply.currentVersion = kClientVersion;
    reply.latestVersion = result.latest;
    co_return reply;
}

asio::awaitable<void> DaemonCore::updateCheckOnce() {
    const Updater::CheckResult result = co_await updater_.check();
    state_.setUpdateAvailable(result.available);
    if (result.available) co_await updater_.checkAndApply();
}

void DaemonCore::serverRequestedUpdate() { spawnFollowUp(strand_, updater_.checkAndApply(), "Forced update"); }

} // namespace tessaron
