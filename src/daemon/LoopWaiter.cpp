/*
 * Implements the waiter with real timers: each pause makes a steady_timer on the awaiting
 * coroutine's executor, registers it unless stopped, and removes it when the wait ends. stop sets
 * the flag and cancels each registered timer on its own executor, so a running pause ends early
 * and a later one returns at once.
 */
#include "daemon/LoopWaiter.h"

#include "daemon/SyncTimings.h"

namespace tessaron {

void cancelOnItsExecutor(const std::shared_ptr<asio::steady_timer>& timer) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<void> TimerWaiter::pause(std::chrono::steady_clock::duration d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_at(saturatingAdd(std::chrono::steady_clock::now(), d));
    {
        std::lock_guard lock(mutex_);
        // stop takes the same lock, so a timer is either seen and cancelled by stop or never
        // awaited.
        if (stopped_) co_return;
        timers_.insert(timer);
    }
    std::error_code ended; // by the time or by stop(): both simply end the pause
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    std::lock_guard lock(mutex_);
    timers_.erase(timer);
}

void TimerWaiter::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& timer : timers_) cancelOnItsExecutor(timer);
}

bool TimerWaiter::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

} // namespace tessaron
