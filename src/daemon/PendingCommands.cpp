// The command handlers and server-requested actions whose components are not
// part of the daemon yet. Each command answers that it is not available, and
// each action says so in the log; the change that brings a component in
// replaces its entries here with the real ones.
#include "daemon/DaemonCore.h"

namespace tessaron {

namespace {

asio::awaitable<PipeResponse> notAvailable() { co_return PipeResponse::fail(DaemonCore::notAvailableText); }

} // namespace

asio::awaitable<PipeResponse> DaemonCore::sendLogsReply() { return notAvailable(); }

void DaemonCore::serverRequestedLogUpload() { log("Uploading logs as the server asked is not available yet."); }

} // namespace tessaron
