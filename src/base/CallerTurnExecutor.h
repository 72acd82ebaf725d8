#pragma once
// Lets a plain thread that blocks on a strand's work take that strand's
// turn itself when it finds the strand free and no other such thread waiting.
//
// Otherwise a request from a connection thread wakes a thread of the pool to
// run it and then sleeps until that thread has finished; on a virtual
// machine those two wake-ups cost several times what a status costs. The
// turn holds the strand as any turn does, so what it runs stays serialised
// with all of the strand's other work. Only that one turn runs on the
// caller: what it posts, and every later turn of the same task (after a
// wait), goes to the pool.
#include <asio.hpp>

#include <atomic>
#include <type_traits>
#include <utility>

namespace tessaron::detail {

// Set on a plain thread for as long as it starts a task on a strand, and
// taken by the first turn that it could run itself.
inline thread_local bool callerMayTakeTurn = false;

// How many plain threads are waiting on a strand's work, on any strand.
inline std::atomic<int> callersWaiting{0};

// Counts its thread among the waiting callers for as long as it lives, and
// lets it take the turn it starts only when no other caller was waiting.
// With others waiting the strand is likely busy, or soon will be: a turn
// taken by one caller would end by handing the queued work to the pool
// through a wake, leaving the strand idle meanwhile, where the pool runs
// queued turns back to back.
class CallerTakesTurn {
public:
    CallerTakesTurn() : alone_(callersWaiting.fetch_add(1, std::memory_order_relaxed) == 0) {}
    ~CallerTakesTurn() {
        withdraw();
        callersWaiting.fetch_sub(1, std::memory_order_relaxed);
    }
    CallerTakesTurn(const CallerTakesTurn&) = delete;
    CallerTakesTurn& operator=(const CallerTakesTurn&) = delete;

    // Lets the caller take the turn the next spawn asks for, if it may.
    void offer() const { callerMayTakeTurn = alone_; }
    void withdraw() const { callerMayTakeTurn = false; }

private:
    const bool alone_;
};

template <class Inner>
class CallerTurnExecutor {
public:
    explicit CallerTurnExecutor(Inner inner) : inner_(std::move(inner)) {}
    template <class Other, std::enable_if_t<std::is_constructible_v<Inner, const Other&>, int> = 0>
    explicit CallerTurnExecutor(const CallerTurnExecutor<Other>& other) : inner_(other.inner()) {}

    template <class F>
    void execute(F&& f) const {
        if (callerMayTakeTurn && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
            callerMayTakeTurn = false;
            std::decay_t<F> turn(std::forward<F>(f));
            turn();
            return;
        }
        asio::execution::execute(inner_, std::forward<F>(f));
    }

    template <class Property>
    auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> CallerTurnExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        using Required = std::decay_t<decltype(asio::require(inner_, p))>;
        return CallerTurnExecutor<Required>(asio::require(inner_, p));
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> CallerTurnExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        using Preferred = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return CallerTurnExecutor<Preferred>(asio::prefer(inner_, p));
    }

    const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const CallerTurnExecutor& a, const CallerTurnExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const CallerTurnExecutor& a, const CallerTurnExecutor& b) noexcept {
        return !(a == b);
    }

private:
    Inner inner_;
};

} // namespace tessaron::detail
