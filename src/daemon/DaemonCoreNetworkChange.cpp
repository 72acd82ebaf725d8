// The reaction to a changed network path or a wake from sleep: one at a
// time, a pause, every tunnel verified again, then the auto-connect action.
#include "daemon/DaemonCore.h"
#include "daemon/LoopWaiter.h"
#include "daemon/NetworkMonitor.h"
#include "daemon/PowerMonitor.h"

namespace tessaron {

void DaemonCore::startNetworkMonitor(std::unique_ptr<platform::PathMonitor> paths) {
    if (netMonitor_) netMonitor_->stop();
    netMonitor_ = std::make_unique<NetworkMonitor>(std::move(paths), asio::make_strand(strand_.get_inner_executor()),
                                                   clock_, waiter_, tunnelTimings_.networkChangeDebounce,
                                                   [this] { startNetworkChangeReaction(false); });
    try {
        netMonitor_->start();
    } catch (const std::system_error& e) {
        logError(std::string("NetworkMonitor: could not watch the network: ") + e.what());
    }
}

void DaemonCore::startPowerMonitor(std::unique_ptr<platform::PowerEvents> power) {
    if (powerMonitor_) powerMonitor_->stop();
    powerMonitor_ = std::make_unique<PowerMonitor>(std::move(power), [this] { startNetworkChangeReaction(true); });
    powerMonitor_->start();
}

void DaemonCore::stopMonitors() {
    if (netMonitor_) netMonitor_->stop();
    if (powerMonitor_) powerMonitor_->stop();
}

void DaemonCore::startNetworkChangeReaction(bool wake) {
    spawnFollowUp(strand_, handleNetworkChange(wake), wake ? "Wake handling" : "Network change handling");
}

asio::awaitable<void> DaemonCore::handleNetworkChange(bool wake) {
    if (wake) log("System woke from sleep — re-verifying tunnels");
    // Tested and set with no wait in between: a trigger that comes while a
    // reaction runs is dropped, not queued.
    if (handlingNetworkChange_) co_return;
    handlingNetworkChange_ = true;
    try {
        co_await waiter_.pause(tunnelTimings_.pauseBeforeReverify);
        // A pause cut short by shutdown ends the reaction: no tunnel is to be
        // started or stopped on the way out.
        if (!shuttingDown()) {
            co_await reverifyActiveTunnels();
            co_await autoConnectAction();
        }
    } catch (...) {
        handlingNetworkChange_ = false;
        throw;
    }
    handlingNetworkChange_ = false;
}

} // namespace tessaron
