#include "base/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaron {
namespace {

struct Outcome {
    std::string answer;      // the value, or the text of what was thrown
    bool onOwnStrand;        // the caller went on on its own strand
    bool calleeServedOthers; // while the caller went on without a wait
};

// Waits on the blocking pool, as every transfer of the management-server
// client does, and so gives up callee's turn and takes it again.
asio::awaitable<int> answer(asio::thread_pool& pool, bool fail) {
    const int value = co_await offload(pool, [fail] {
        if (fail) throw std::runtime_error("no answer");
        return 42;
    });
    co_return value;
}

// Calls into callee, then works on without a wait, holding its own strand,
// until callee has served someone else or a generous time-out has passed.
asio::awaitable<Outcome> callThenHold(Strand caller, Strand callee, asio::thread_pool& pool, bool fail) {
    Outcome outcome;
    try {
        const int got = co_await awaitOn(callee, answer(pool, fail));
        outcome.answer = std::to_string(got);
    } catch (const std::runtime_error& e) {
        outcome.answer = e.what();
    }
    outcome.onOwnStrand = caller.running_in_this_thread() && !callee.running_in_this_thread();
    auto served = std::make_shared<std::promise<void>>();
    std::future<void> done = served->get_future();
    asio::post(callee, [served] { served->set_value(); });
    outcome.calleeServedOthers = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    co_return outcome;
}

TEST(Runtime, AwaitOnLeavesTheCalleeFreeWhileTheCallerGoesOn) {
    for (const bool fail : {false, true}) {
        Runtime runtime;
        const Strand caller = runtime.makeStrand();
        const Strand callee = runtime.makeStrand();
        const Outcome outcome = runBlocking(caller, callThenHold(caller, callee, runtime.blockingPool(), fail));
        EXPECT_EQ(outcome.answer, fail ? "no answer" : "42");
        EXPECT_TRUE(outcome.onOwnStrand) << fail;
        EXPECT_TRUE(outcome.calleeServedOthers) << fail;
    }
}

asio::awaitable<void> mark(std::shared_ptr<std::vector<std::string>> order, std::string what) {
    order->push_back(std::move(what));
    co_return;
}

// Spawns a follow-up on its own strand and goes on without a wait: the
// follow-up runs only after it, the way a workflow answers before the work it
// started.
asio::awaitable<std::vector<std::string>> spawnThenGoOn() {
    auto order = std::make_shared<std::vector<std::string>>();
    const auto own = co_await asio::this_coro::executor;
    spawnFollowUp(own, mark(order, "follow-up"), "Follow-up");
    order->push_back("caller");
    // The follow-up has had every chance to run by the time this returns.
    co_await asio::post(own, asio::use_awaitable);
    co_await asio::post(own, asio::use_awaitable);
    co_return *order;
}

TEST(Runtime, AFollowUpStartsOnlyAfterItsSpawnerGoesOn) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    EXPECT_EQ(runBlocking(strand, spawnThenGoOn()), (std::vector<std::string>{"caller", "follow-up"}));
}

asio::awaitable<int> answerAtOnce(bool fail) {
    if (fail) throw std::runtime_error("no answer");
    co_return 7;
}

// An operation that never waits (a status) ends inside the turn that began
// it; its outcome still reaches the blocked thread, and the strand goes on
// serving the next.
TEST(Runtime, AnOperationThatNeverWaitsHandsItsOutcomeOver) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(runBlocking(strand, answerAtOnce(false)), 7);
        EXPECT_THROW(runBlocking(strand, answerAtOnce(true)), std::runtime_error);
    }
    EXPECT_EQ(runBlocking(strand, spawnThenGoOn()), (std::vector<std::string>{"caller", "follow-up"}));
}

struct Turn {
    bool onCaller;
    bool onPool;
    bool onStrand;
    bool operator==(const Turn&) const = default;
};

void PrintTo(const Turn& turn, std::ostream* os) {
    *os << (turn.onCaller ? "caller" : "") << (turn.onPool ? "pool" : "") << (turn.onStrand ? "+strand" : "");
}

Turn where(std::thread::id caller, Runtime& runtime, const Strand& strand) {
    return {std::this_thread::get_id() == caller, runtime.io().get_executor().running_in_this_thread(),
            strand.running_in_this_thread()};
}

// Goes on after each of the waits a command makes: a transfer on the
// blocking pool, a post to its own strand, a timer.
asio::awaitable<std::vector<Turn>> turnsAfterEachWait(std::thread::id caller, Runtime& runtime, Strand strand) {
    std::vector<Turn> turns{where(caller, runtime, strand)};
    co_await offload(runtime.blockingPool(), [] { return 0; });
    turns.push_back(where(caller, runtime, strand));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    turns.push_back(where(caller, runtime, strand));
    co_await sleepFor(std::chrono::milliseconds(1));
    turns.push_back(where(caller, runtime, strand));
    co_return turns;
}

// The waiting thread takes the first turn on a strand it finds free, rather
// than waking the pool for it and sleeping meanwhile; every turn after a
// wait is the pool's again, never the blocking pool's.
TEST(Runtime, TheWaitingThreadTakesOnlyTheFirstTurnOfAFreeStrand) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    const std::vector<Turn> turns =
        runBlocking(strand, turnsAfterEachWait(std::this_thread::get_id(), runtime, strand));
    const Turn first{true, false, true};
    const Turn later{false, true, true};
    EXPECT_EQ(turns, (std::vector<Turn>{first, later, later, later}));
}

asio::awaitable<Turn> firstTurn(std::thread::id caller, Runtime& runtime, Strand strand) {
    co_return where(caller, runtime, strand);
}

// Says it has begun, then waits off the strand until released.
asio::awaitable<void> waitOffTheStrand(asio::thread_pool& pool, std::latch& begun, std::latch& released) {
    begun.count_down();
    co_await offload(pool, [&released] { released.wait(); });
}

// While another caller waits, a caller leaves even a free strand's turn to
// the pool: under load the pool runs the queued turns back to back, where a
// turn taken by a caller would end by waking the pool for the rest.
TEST(Runtime, WhileAnotherCallerWaitsTheTurnIsLeftToThePool) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    const auto caller = std::this_thread::get_id();
    std::latch begun(1), released(1);
    std::thread other([&] { runBlocking(strand, waitOffTheStrand(runtime.blockingPool(), begun, released)); });
    begun.wait();
    const Turn whileOtherWaits = runBlocking(strand, firstTurn(caller, runtime, strand));
    released.count_down();
    other.join();
    EXPECT_EQ(whileOtherWaits, (Turn{false, true, true}));
    // Alone again, a caller takes the turn of a strand it finds free. The
    // strand the other task ran on may still be held by the pool thread that
    // handed its result over; a new one is free for certain.
    const Strand fresh = runtime.makeStrand();
    EXPECT_EQ(runBlocking(fresh, firstTurn(caller, runtime, fresh)), (Turn{true, false, true}));
}

asio::awaitable<void> countAlone(std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<int> count,
                                 std::shared_ptr<std::atomic<int>> overlaps) {
    for (int step = 0; step < 2; ++step) {
        if (inside->fetch_add(1) != 0) ++*overlaps;
        ++*count;
        inside->fetch_sub(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

// Turns taken by waiting threads and turns of the pool stay one at a time.
TEST(Runtime, TurnsTakenByWaitingThreadsStaySerialised) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto count = std::make_shared<int>(0);
    auto overlaps = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) runBlocking(strand, countAlone(inside, count, overlaps));
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(overlaps->load(), 0);
    EXPECT_EQ(runBlocking(strand, [](std::shared_ptr<int> n) -> asio::awaitable<int> { co_return *n; }(count)),
              16 * 200 * 2);
}

} // namespace
} // namespace tessaron
