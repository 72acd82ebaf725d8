/*
 * Debounces platform path updates into calls of onChange. The path monitor's callback posts each
 * update onto the strand, where scheduleFire skips the first; each later update moves fireAt
 * forward and starts fireWhenQuiet if none is running. That coroutine pauses on the waiter until
 * fireAt has passed, then calls onChange under fireMutex unless stop has run. All state lives in
 * Shared, which the monitor owns and the callback and coroutine hold only weakly, so once the
 * monitor is destroyed they end without effect.
 */
#include "daemon/NetworkMonitor.h"

#include <mutex>

#include "base/Clock.h"
#include "daemon/LoopWaiter.h"
#include "daemon/SyncTimings.h"

namespace tessaron {

struct NetworkMonitor::Shared {
    Shared(Strand q, const Clock& c, LoopWaiter& w, std::chrono::steady_clock::duration d, std::function<void()> f)
        : queue(std::move(q)), clock(c), waiter(w), debounce(d), onChange(std::move(f)) {}

    const Strand queue;
    const Clock& clock;
    LoopWaiter& waiter;
    const std::chrono::steady_clock::duration debounce;
    const std::function<void()> onChange;

    // Touched only on queue.
    bool started = false;
    bool debouncing = false;
    std::chrono::steady_clock::time_point fireAt;

    // stop() and a call of onChange never overlap.
    std::mutex fireMutex;
    bool stopped = false;
};

NetworkMonitor::NetworkMonitor(std::unique_ptr<platform::PathMonitor> paths, Strand queue, const Clock& clock,
                               LoopWaiter& waiter, std::chrono::steady_clock::duration debounce,
                               std::function<void()> onChange)
    : paths_(std::move(paths)),
      shared_(std::make_shared<Shared>(std::move(queue), clock, waiter, debounce, std::move(onChange))) {}

NetworkMonitor::~NetworkMonitor() { stop(); }

void NetworkMonitor::start() {
    std::weak_ptr<Shared> weak = shared_;
    // The callback may run on a platform thread, so it touches no state and only posts to the
    // strand; once the monitor is gone, updates are dropped.
    paths_->start([weak] {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        asio::post(shared->queue, [weak] {
            if (const std::shared_ptr<Shared> s = weak.lock()) scheduleFire(s);
        });
    });
}

void NetworkMonitor::stop() {
    paths_->stop();
    std::lock_guard lock(shared_->fireMutex);
    // paths_ is stopped before the flag is set, and the flag is set under fireMutex, so a running
    // onChange finishes before stop returns and none starts afterwards.
    shared_->stopped = true;
}

void NetworkMonitor::scheduleFire(const std::shared_ptr<Shared>& shared) {
    if (!shared->started) {
        shared->started = true;
        return;
    }
    // With a 2 s debounce, updates at 0 s and 1.5 s leave fireAt at 3.5 s, and the one coroutine
    // fires once, then.
    shared->fireAt = saturatingAdd(shared->clock.steadyNow(), shared->debounce);
    // One waiting call at a time; a later update only moves its time on.
    if (shared->debouncing) return;
    shared->debouncing = true;
    spawnFollowUp(shared->queue, fireWhenQuiet(shared), "Network change debounce");
}

asio::awaitable<void> NetworkMonitor::fireWhenQuiet(std::weak_ptr<Shared> weak) {
    for (;;) {
        std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) co_return;
        // Each pass rereads fireAt, so an update that arrived during the pause makes the loop
        // pause again for the time left.
        const auto left = shared->fireAt - shared->clock.steadyNow();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // The monitor is held only weakly while the pause runs.
        LoopWaiter& waiter = shared->waiter;
        shared.reset();
        co_await waiter.pause(left);
        // A stopped waiter means shutdown: nothing is fired any more.
        if (waiter.stopped()) co_return;
    }
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) co_return;
    // Cleared before firing so that the next update starts a new coroutine rather than being
    // absorbed by this finished one.
    shared->debouncing = false;
    std::lock_guard lock(shared->fireMutex);
    if (!shared->stopped) shared->onChange();
}

} // namespace tessaron
