#pragma once
// The daemon's executors: one io_context on a pool of threads, strands for
// the serialised objects, and a separate pool for blocking work (HTTP
// transfers, long waits) that must never hold a strand.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/CallerTurnExecutor.h"
#include "base/Log.h"

namespace tessaron {

using Strand = asio::strand<asio::io_context::executor_type>;

class Runtime {
public:
    explicit Runtime(unsigned threads = 4, unsigned blockingThreads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    Strand makeStrand() { return asio::make_strand(io_); }
    asio::thread_pool& blockingPool() { return blocking_; }

    // Stops the io_context and joins every thread. Idempotent.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Runs fn on ex (a pool, or a strand of one) and resumes the awaiting
// coroutine on its own executor (its strand), rethrowing what fn threw.
template <class Executor, class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> offloadTo(Executor ex, F fn) {
    using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [ex](auto handler, F f) {
        asio::post(ex, [h = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr ep;
            std::optional<Result> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    value.emplace();
                } else {
                    value.emplace(f());
                }
            } catch (...) {
                ep = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), ep, value = std::move(value)]() mutable {
                h(ep, value ? std::move(*value) : Result{});
            });
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            initiate, asio::use_awaitable, std::move(fn));
    } else {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            initiate, asio::use_awaitable, std::move(fn));
    }
}

// The same on the blocking pool.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> offload(asio::thread_pool& pool, F fn) {
    return offloadTo(pool.get_executor(), std::move(fn));
}

// Runs task on ex (another serialised object's strand) and resumes the
// awaiting coroutine on its own executor through a post. The completion
// would otherwise be dispatched, and a thread of the pool that has just
// finished the task's turn on ex would run the caller inline inside that
// turn: ex would then stay held for as long as the caller goes on without
// waiting (a tunnel coming up on the core would stall every call to the
// management-server client, the offline notice at shutdown included).
template <class T, class Executor>
asio::awaitable<T> awaitOn(Executor ex, asio::awaitable<T> task) {
    using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Result> value;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
            value.emplace();
        } else {
            T result = co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
            value.emplace(std::move(result));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const auto own = co_await asio::this_coro::executor;
    co_await asio::post(own, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Starts follow-up work that nobody awaits. It begins only after the caller
// has gone on to its next wait, through a post: co_spawn alone would run it
// inline up to its first wait when the caller is already on ex (a workflow's
// follow-ups would then run before its reply). An exception escaping it is
// logged with what, never lost and never fatal.
template <class Executor>
void spawnFollowUp(const Executor& ex, asio::awaitable<void> task, std::string what) {
    asio::post(ex, [ex, task = std::move(task), what = std::move(what)]() mutable {
        asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr ep) {
            if (!ep) return;
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                logError(what + " failed: " + e.what());
            } catch (...) {
                logError(what + " failed");
            }
        });
    });
}

namespace detail {

// Hands the task's outcome over the moment it ends, while still on its
// executor. Never throws.
template <class T>
asio::awaitable<void> deliverTo(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            T value = co_await std::move(task);
            promise->set_value(std::move(value));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

// Runs what it is handed on the spot. Only for the completion of a task that
// deliverTo has already handed its outcome over: co_spawn posts the
// completion of a task that never waited (a status) to the task's executor,
// which would keep the core's strand for one more turn, and wake another
// thread of the pool, to run nothing.
class ImmediateExecutor {
public:
    explicit ImmediateExecutor(asio::execution_context& context) : context_(&context) {}
    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }
    // A post asks for this; what runs here never waits and never re-enters
    // the task.
    ImmediateExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    bool operator==(const ImmediateExecutor& other) const noexcept { return context_ == other.context_; }
    bool operator!=(const ImmediateExecutor& other) const noexcept { return context_ != other.context_; }

private:
    asio::execution_context* context_;
};

template <class Executor>
struct IsStrand : std::false_type {};
template <class Inner>
struct IsStrand<asio::strand<Inner>> : std::true_type {};

} // namespace detail

// Runs an asynchronous operation to completion from a plain thread (an IPC
// connection thread or main), never from a thread of the runtime's pool.
// The result does not wait behind work queued on ex meanwhile (such as a
// follow-up the operation started), as a completion handler posted to ex
// would. On a strand that is free, with no other caller waiting, the
// operation's first turn runs on the calling thread.
template <class T, class Executor>
T runBlocking(const Executor& ex, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    const auto done = [&ex] {
        return asio::bind_executor(detail::ImmediateExecutor(asio::query(ex, asio::execution::context)),
                                   asio::detached);
    };
    if constexpr (detail::IsStrand<Executor>::value) {
        // The same strand, reached through an executor that lets this
        // thread take the turn the spawn asks for.
        // It counts among the waiting callers until the result is in.
        const asio::strand<detail::CallerTurnExecutor<typename Executor::inner_executor_type>> here(ex);
        const detail::CallerTakesTurn turn;
        turn.offer();
        asio::co_spawn(here, detail::deliverTo(promise, std::move(task)), done());
        turn.withdraw();
        return result.get();
    } else {
        asio::co_spawn(ex, detail::deliverTo(promise, std::move(task)), done());
        return result.get();
    }
}

// Waits for d on the awaiting coroutine's executor without holding it.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

} // namespace tessaron
