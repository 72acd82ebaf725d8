// The command handlers whose components are not part of the daemon yet. Each
// answers that its command is not available; the change that brings a
// component in replaces its handlers here with the real ones.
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
asio::awaitable<PipeResponse> DaemonCore::cmdRegister(std::string) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::cmdMfaEnrollConfirm(std::string, std::string) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::cmdSetBackendUrl(std::optional<std::string>) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::checkUpdateReply() { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::syncStatusReply(std::string) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::setAutoConnectReply(bool) { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::notifyOfflineReply() { return notAvailable(); }
asio::awaitable<PipeResponse> DaemonCore::sendLogsReply() { return notAvailable(); }

} // namespace tessaron
