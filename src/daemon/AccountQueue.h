#pragma once
// Requests that each carry an input of their own (a two-factor code), queued
// per account: an account's inputs are worked on one after another in the
// order they came, a request whose input that account already has waiting
// or under way shares that outcome, and an account may have only a few
// inputs waiting at once. One account's requests therefore never refuse or
// hold another's. Every call on one strand, which also runs the work.
#include <asio.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessaron {

template <class T>
class AccountQueue {
public:
    explicit AccountQueue(size_t perAccount) : perAccount_(perAccount) {}

    // The outcome of work for the account's input; none, and work dropped
    // unstarted, when the account already has perAccount inputs waiting or
    // under way, none of them this one.
    asio::awaitable<std::optional<T>> run(std::string account, std::string input, asio::awaitable<T> work);

private:
    struct Flight {
        explicit Flight(asio::any_io_executor executor)
            : ended(std::move(executor), asio::steady_timer::time_point::max()) {}
        asio::steady_timer ended; // cancelled once the outcome is in
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
    };
    struct Account {
        std::map<std::string, std::shared_ptr<Flight>> byInput;
        std::shared_ptr<Flight> last; // the newest, which the next waits for
    };

    static asio::awaitable<void> awaitEnd(std::shared_ptr<Flight> flight) {
        while (!flight->done) {
            std::error_code ended;
            co_await flight->ended.async_wait(asio::redirect_error(asio::use_awaitable, ended));
        }
    }
    static T outcomeOf(const Flight& flight) {
        if (flight.failure) std::rethrow_exception(flight.failure);
        return *flight.value;
    }

    const size_t perAccount_;
    std::map<std::string, Account> accounts_;
};

template <class T>
asio::awaitable<std::optional<T>> AccountQueue<T>::run(std::string account, std::string input,
                                                       asio::awaitable<T> work) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<Flight> before;
    std::shared_ptr<Flight> flight;
    {
        Account& queue = accounts_[account];
        if (const auto it = queue.byInput.find(input); it != queue.byInput.end()) {
            const std::shared_ptr<Flight> shared = it->second;
            co_await awaitEnd(shared);
            co_return outcomeOf(*shared);
        }
        if (queue.byInput.size() >= perAccount_) co_return std::nullopt;
        flight = std::make_shared<Flight>(executor);
        before = queue.last;
        queue.last = flight;
        queue.byInput.emplace(input, flight);
    }
    if (before) co_await awaitEnd(before);
    try {
        T value = co_await std::move(work);
        flight->value.emplace(std::move(value));
    } catch (...) {
        flight->failure = std::current_exception();
    }
    // The account's entry was looked up anew: others may have changed the
    // map meanwhile, never removed this entry while this flight was in it.
    Account& queue = accounts_[account];
    queue.byInput.erase(input);
    if (queue.last == flight) accounts_.erase(account);
    flight->done = true;
    flight->ended.cancel();
    co_return outcomeOf(*flight);
}

} // namespace tessaron
