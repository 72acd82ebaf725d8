/*
 * Starts at least four threads that each run the one io_context, which a work guard keeps running
 * until stop, and provides a coroutine sleep that waits on a timer.
 */
#include "base/Runtime.h"

#include "platform/ThreadName.h"

namespace tessaron {

Runtime::Runtime(unsigned threads, unsigned blockingThreads)
    : work_(asio::make_work_guard(io_)), blocking_(blockingThreads) {
    if (threads < 4) threads = 4;
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            platform::setCurrentThreadName("tessarond.rt");
            io_.run();
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    // io_.stop makes every run call return even with handlers still pending, so the joins end; the
    // blocking pool is stopped and joined only after that.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace tessaron
