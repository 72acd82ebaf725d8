#pragma once
// The tunnel engine's lanes: each account's slow work (bring-ups, teardowns,
// clean-ups of ended tunnels) runs on a thread of that account's own, one
// piece after another in the order it came, so that however long one
// account's work takes, it holds only that account's later work. A thread
// lives while its account has work queued and ends when the queue is empty;
// the number of threads is bounded by the number of accounts with work under
// way, which the IPC server's per-account connection cap and each account's
// one-at-a-time lane keep small.
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/Runtime.h"

namespace tessaron {

class AccountLanes {
public:
    AccountLanes() = default;
    // Drops the work not yet begun and joins every lane's thread once its
    // current piece has ended.
    ~AccountLanes();
    AccountLanes(const AccountLanes&) = delete;
    AccountLanes& operator=(const AccountLanes&) = delete;

    // Runs fn on account's lane and resumes the awaiting coroutine on its
    // own executor, rethrowing what fn threw.
    template <class F, class R = std::invoke_result_t<F>>
    asio::awaitable<R> run(std::string account, F fn);

    // How many lanes have a thread at the moment.
    size_t threads() const;

private:
    struct Lane {
        std::deque<std::function<void()>> queued;
        std::thread thread;
        bool finished = false; // its thread has left its loop
    };

    void post(const std::string& account, std::function<void()> job);
    void drain(Lane& lane);
    // Joins the threads of lanes that have ended and forgets them. Under
    // mutex_.
    void reclaimFinished();

    mutable std::mutex mutex_;
    std::map<std::string, Lane> lanes_;
    bool stopping_ = false;
};

template <class F, class R>
asio::awaitable<R> AccountLanes::run(std::string account, F fn) {
    using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [this, account](auto handler, F f) {
        // A std::function is copyable; the handler is not.
        auto job = std::make_shared<std::pair<decltype(handler), F>>(std::move(handler), std::move(f));
        post(account, [job] {
            std::exception_ptr ep;
            std::optional<Result> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    job->second();
                    value.emplace();
                } else {
                    value.emplace(job->second());
                }
            } catch (...) {
                ep = std::current_exception();
            }
            auto ex = asio::get_associated_executor(job->first);
            asio::dispatch(ex, [h = std::move(job->first), ep, value = std::move(value)]() mutable {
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

} // namespace tessaron
