#pragma once
// Turns the platform's network path updates into one call of onChange per
// burst: the first update describes the path as it was at the start and is
// no change; each later one moves the call to debounce after itself.
#include <chrono>
#include <functional>
#include <memory>

#include "base/Runtime.h"
#include "platform/PathMonitor.h"

namespace tessaron {

class Clock;
class LoopWaiter;

class NetworkMonitor {
public:
    // Updates and the debounce run on queue; the pause is waiter's, so tests
    // run it in virtual time. clock and waiter outlive the monitor.
    NetworkMonitor(std::unique_ptr<platform::PathMonitor> paths, Strand queue, const Clock& clock,
                   LoopWaiter& waiter, std::chrono::steady_clock::duration debounce, std::function<void()> onChange);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Throws std::system_error when the platform cannot watch the path.
    void start();
    // Once it returns, onChange is never called again.
    void stop();

private:
    struct Shared;
    static void scheduleFire(const std::shared_ptr<Shared>& shared);
    static asio::awaitable<void> fireWhenQuiet(std::weak_ptr<Shared> weak);

    std::unique_ptr<platform::PathMonitor> paths_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tessaron
