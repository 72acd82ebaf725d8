// The auto-connect action: a tunnel up outside every trusted network, down
// inside one, under the label "AutoConnect".
#include "daemon/AutoConnectConfig.h"
#include "daemon/DaemonCore.h"
#include "tunnel/TrustedNetworkDetector.h"

namespace tessaron {

namespace {

constexpr const char* kAutoConnectLabel = "AutoConnect";

} // namespace

asio::awaitable<void> DaemonCore::autoConnectAction() {
    // Shutdown never starts or stops a tunnel.
    if (shuttingDown()) co_return;
    if (!autoConnect_.isEnabled()) co_return;
    const std::vector<TrustedNetwork> trusted = autoConnect_.getTrustedNetworks();
    if (trusted.empty()) co_return;
    if (lastAutoAction_ && clock_.steadyNow() - *lastAutoAction_ < tunnelTimings_.autoActionInterval) co_return;

    // The interfaces and the resolver configuration are read here, holding
    // the strand.
    const bool inside = TrustedNetworkDetector::isInTrustedNetwork(trusted, resolverFiles_);
    std::optional<std::string> name = autoConnect_.getProfileName();
    if (!name) name = state_.getServerProfileName();
    // Without any name, any tunnel counts.
    const bool up = state_.isConnected(name);

    // The workflows' replies reach nobody.
    if (!up && !inside) {
        log("Auto-connect: outside trusted network, connecting");
        lastAutoAction_ = clock_.steadyNow();
        co_await cmdConnect(kAutoConnectLabel, name);
    } else if (up && inside) {
        log("Auto-connect: inside trusted network, disconnecting");
        lastAutoAction_ = clock_.steadyNow();
        co_await disconnectAsLabel(kAutoConnectLabel, name);
    }
}

} // namespace tessaron
