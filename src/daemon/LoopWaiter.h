#pragma once
// The pauses of the background loops. The daemon waits on real timers; tests
// substitute a waiter that runs in virtual time. Once stopped, every pause
// (running or future) ends at once, which is how shutdown ends the loops.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/Runtime.h"

namespace tessaron {

class LoopWaiter {
public:
    virtual ~LoopWaiter() = default;
    // Ends after d, or early when stop() is called; never throws for that.
    // Awaited only from coroutines running on a strand.
    virtual asio::awaitable<void> pause(std::chrono::steady_clock::duration d) = 0;
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

class TimerWaiter final : public LoopWaiter {
public:
    asio::awaitable<void> pause(std::chrono::steady_clock::duration d) override;
    void stop() override;
    bool stopped() const override;

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::set<std::shared_ptr<asio::steady_timer>> timers_;
};

// Cancels a timer from any thread: on its own strand, where the coroutine
// that waits on it runs, so the two never touch the timer at once.
void cancelOnItsExecutor(const std::shared_ptr<asio::steady_timer>& timer);

} // namespace tessaron
