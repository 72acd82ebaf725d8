// The diagnostics upload, for the user's sendLogs command and for a status
// reply that asks for logs. One runs at a time; a request that comes while
// one runs is served by it.
#include "backend/BackendClient.h"
#include "backend/Diagnostics.h"
#include "daemon/DaemonCore.h"

namespace tessaron {

asio::awaitable<PipeResponse> DaemonCore::sendLogsReply() {
    startLogUpload("User");
    co_return PipeResponse::ok();
}

void DaemonCore::serverRequestedLogUpload() { startLogUpload("Admin"); }

void DaemonCore::startLogUpload(const std::string& trigger) {
    // However many accounts ask, the core collects one bundle at a time and
    // the management server receives it once.
    if (uploadingLogs_) return;
    uploadingLogs_ = true;
    spawnFollowUp(strand_, uploadLogs(trigger), trigger == "Admin" ? "Server-requested log upload" : "Log upload");
}

asio::awaitable<void> DaemonCore::uploadLogs(std::string trigger) {
    // Ends the upload on every path, on the strand the coroutine runs on.
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running{uploadingLogs_};
    // A follow-up starts inside the operation that spawned it; the collection
    // waits until that one has finished, so a reply is never held up by it.
    co_await asio::post(strand_, asio::use_awaitable);
    const std::string clientId = state_.clientId().upperText();
    const std::string apiKey = backend_.currentApiKey();
    // Collected right here on the strand: no other operation of the core
    // runs until the log tool and gzip have ended, each bounded in time and
    // in what it is given.
    const std::string bundle = diagnostics_.collectBundle(apiKey);
    const bool uploaded = co_await backend_.uploadLogs(clientId, bundle, trigger);
    log("Diagnostic logs uploaded (" + trigger + ", " + std::to_string(bundle.size()) +
        " bytes): " + (uploaded ? "true" : "false"));
}

} // namespace tessaron
