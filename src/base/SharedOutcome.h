#pragma once
// One piece of work of a kind under way at a time: a call that comes while
// it runs waits for it and gets its outcome, its result or its exception,
// so however many ask at once, the work is done once. Every call on one
// strand, which also runs the work.
#include <asio.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaron {

template <class T>
class SharedOutcome {
public:
    // Runs work unless one runs already; then work is dropped unstarted and
    // this call shares the running one's outcome.
    asio::awaitable<T> run(asio::awaitable<T> work);

private:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Flight {
        explicit Flight(asio::any_io_executor executor)
            : ended(std::move(executor), asio::steady_timer::time_point::max()) {}
        asio::steady_timer ended; // cancelled once the outcome is in
        std::optional<Value> value;
        std::exception_ptr failure;
    };

    static T outcomeOf(const Flight& flight) {
        if (flight.failure) std::rethrow_exception(flight.failure);
        if constexpr (!std::is_void_v<T>) return *flight.value;
    }

    std::shared_ptr<Flight> current_;
};

template <class T>
asio::awaitable<T> SharedOutcome<T>::run(asio::awaitable<T> work) {
    if (const std::shared_ptr<Flight> running = current_) {
        std::error_code ended;
        co_await running->ended.async_wait(asio::redirect_error(asio::use_awaitable, ended));
        co_return outcomeOf(*running);
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto flight = std::make_shared<Flight>(executor);
    current_ = flight;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            flight->value.emplace();
        } else {
            Value value = co_await std::move(work);
            flight->value.emplace(std::move(value));
        }
    } catch (...) {
        flight->failure = std::current_exception();
    }
    current_.reset();
    flight->ended.cancel();
    co_return outcomeOf(*flight);
}

} // namespace tessaron
