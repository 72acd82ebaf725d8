// The diagnostics upload, for the user's sendLogs command and for a status
// reply that asks for logs.
#include "backend/BackendClient.h"
#include "backend/Diagnostics.h"
#include "daemon/DaemonCore.h"

namespace tessaron {

asio::awaitable<PipeResponse> DaemonCore::sendLogsReply() {
    spawnFollowUp(strand_, uploadLogs("User"), "Log upload");
    co_return PipeResponse::ok();
}

void DaemonCore::serverRequestedLogUpload() {
    spawnFollowUp(strand_, uploadLogs("Admin"), "Server-requested log upload");
}

asio::awaitable<void> DaemonCore::uploadLogs(std::string trigger) {
    // A follow-up starts inside the operation that spawned it; the collection
    // waits until that one has finished, so a reply is never held up by it.
    co_await asio::post(strand_, asio::use_awaitable);
    const std::string clientId = state_.clientId().upperText();
    const std::string apiKey = backend_.currentApiKey();
    // Collected right here on the strand: no other operation of the core
    // runs until the log tool and gzip have ended.
    const std::string bundle = diagnostics_.collectBundle(apiKey);
    const bool uploaded = co_await backend_.uploadLogs(clientId, bundle, trigger);
    log("Diagnostic logs uploaded (" + trigger + ", " + std::to_string(bundle.size()) +
        " bytes): " + (uploaded ? "true" : "false"));
}

} // namespace tessaron
