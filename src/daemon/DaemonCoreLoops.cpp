// The three background loops that keep the daemon in touch with the
// management server: the heartbeat at the server's interval, the long poll
// that lets the server push a status reply at any moment, and the hourly
// update check. They only pace work done elsewhere.
#include "backend/BackendClient.h"
#include "daemon/DaemonCore.h"
#include "daemon/LoopWaiter.h"

namespace tessaron {

void DaemonCore::startLoops() {
    spawnFollowUp(strand_, heartbeatLoop(), "Heartbeat loop");
    spawnFollowUp(strand_, pollLoop(), "Poll loop");
    spawnFollowUp(strand_, updateLoop(), "Update loop");
}

void DaemonCore::stopLoops() { waiter_.stop(); }

asio::awaitable<void> DaemonCore::heartbeatLoop() {
    co_await waiter_.pause(timings_.heartbeatFirst);
    while (!waiter_.stopped()) {
        if (backend_.baseUrl().empty()) {
            co_await waiter_.pause(timings_.noServerRecheck);
            continue;
        }
        co_await heartbeatOnce("");
        // Read after the heartbeat: its reply may just have changed the interval.
        co_await waiter_.pause(timings_.heartbeatPause(state_.getHeartbeatInterval()));
    }
}

asio::awaitable<void> DaemonCore::pollLoop() {
    co_await waiter_.pause(timings_.pollFirst);
    while (!waiter_.stopped()) {
        if (backend_.baseUrl().empty()) {
            co_await waiter_.pause(timings_.noServerRecheck);
            continue;
        }
        const std::string clientId = state_.clientId().upperText();
        const bool trayRunning = state_.isAppRunning();
        std::optional<nlohmann::json> reply = co_await backend_.poll(clientId, trayRunning);
        if (reply) {
            co_await processStatusResponse(std::move(*reply));
            continue;
        }
        state_.setBackendReachable(false);
        co_await waiter_.pause(timings_.pollRetry);
    }
}

asio::awaitable<void> DaemonCore::updateLoop() {
    co_await waiter_.pause(timings_.updateFirst);
    while (!waiter_.stopped()) {
        co_await updateCheckOnce();
        co_await waiter_.pause(timings_.updateEvery);
    }
}

} // namespace tessaron
