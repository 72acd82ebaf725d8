// The command handlers and server-requested actions whose components are not
// part of the daemon yet. Each command answers that it is not available, and
// each action says so in the log; the change that brings a component in
// replaces its entries here with the real ones.
#include "daemon/DaemonCore.h"

namespace tessaron {

namespace {

asio::awaitable<PipeResponse> notAvailable() { co_return PipeResponse::fail(DaemonCore::notAvailableText); }

} // namespace

asio::awaitable<PipeResponse> DaemonCore::cmdConnect(std::string, std::optional<std::string>) {
    return notAvailable();
}
asio::awaitable<PipeResponse> DaemonCore::cmdDisconnect(std::string, std::optional<std::string>) {
    return notAvailable();
}
asio::awaitable<PipeResponse> DaemonCore::cmdUploadConfig(std::string, std::optional<std::string>,
                                                          std::optional<std::string>) {
    return notAvailable();
}
asio::awaitable<PipeResponse> DaemonCore::cmdGetConfigInfo(std::string) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::cmdDeleteProfile(std::string, std::optional<std::string>) {
    return notAvailable();
}

} // namespace tessaron
