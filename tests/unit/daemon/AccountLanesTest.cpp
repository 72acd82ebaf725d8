// Each account's lane: its work in the order it came, on a thread no other
// account's work holds, the thread gone once the work is done, and every
// thread joined when the lanes go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineGate.h"
#include "Eventually.h"
#include "base/Runtime.h"
#include "daemon/AccountLanes.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

// Alice's first work is held inside the gate while her second waits behind it; the twelve other
// accounts must still finish within 20 seconds each, proving no account's held work blocks
// another's lane.
TEST(AccountLanes, OneAccountsHeldWorkHoldsOnlyThatAccountsLaterWork) {
    Runtime runtime;
    const Strand strand = runtime.makeStrand();
    AccountLanes lanes;
    std::mutex mutex;
    std::vector<std::string> ran;
    // Lane work runs on the lanes' own threads, several at once here, so the shared list is only
    // touched under the mutex.
    const auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        ran.push_back(std::move(what));
    };
    test::Gate held;
    // The coroutine lambda takes everything as parameters and captures nothing: a coroutine keeps
    // copies of its parameters in its frame, while captures live in the lambda object, which is
    // gone once start returns.
    const auto start = [&](std::string account, std::function<void()> fn) {
        auto work = [](AccountLanes* l, std::string a, std::function<void()> f) -> asio::awaitable<void> {
            co_await l->run(std::move(a), std::move(f));
        };
        return asio::co_spawn(strand, work(&lanes, std::move(account), std::move(fn)), asio::use_future);
    };

    std::vector<std::future<void>> alices;
    alices.push_back(start("alice", [&] {
        record("alice 1");
        held.pass();
    }));
    // Waits until "alice 1" is inside the gate, so "alice 2" is certain to be queued after it on
    // the same lane.
    ASSERT_TRUE(held.entered());
    alices.push_back(start("alice", [&] { record("alice 2"); }));
    // Many accounts, more than any fixed pool, each get through at once.
    for (int i = 0; i < 12; ++i) {
        const std::string account = "user" + std::to_string(i);
        // Each account gets its own lane, so these finish while alice's lane is still held.
        EXPECT_EQ(start(account, [&, account] { record(account); }).wait_for(20s), std::future_status::ready);
    }
    // A zero wait only samples the future: "alice 2" must still be queued behind the held work.
    EXPECT_EQ(alices[1].wait_for(0s), std::future_status::timeout);
    held.open();
    for (auto& done : alices) done.get();
    // 14 is the two alice entries plus the twelve users; "alice 1" recorded before blocking, and
    // "alice 2" could run only after the gate opened, by which time all twelve users had finished.
    EXPECT_EQ(ran.size(), 14u);
    EXPECT_EQ(ran.front(), "alice 1");
    EXPECT_EQ(ran.back(), "alice 2");
    // Threads end some time after their work, so the count is polled until it drops to zero.
    EXPECT_TRUE(test::eventually([&] { return lanes.threads() == 0; }));
}

// The lane returns the callable's value to the awaiting coroutine, and an exception thrown by the
// callable is rethrown there and out through runBlocking.
TEST(AccountLanes, WhatTheWorkThrowsOrReturnsReachesItsCaller) {
    Runtime runtime;
    AccountLanes lanes;
    auto value = [](AccountLanes* l) -> asio::awaitable<int> {
        auto seven = [] { return 7; };
        const int got = co_await l->run("alice", seven);
        co_return got;
    };
    auto failure = [](AccountLanes* l) -> asio::awaitable<int> {
        auto fails = []() -> int { throw std::runtime_error("no such tunnel"); };
        const int got = co_await l->run("alice", fails);
        co_return got;
    };
    EXPECT_EQ(runBlocking(runtime.makeStrand(), value(&lanes)), 7);
    EXPECT_THROW(runBlocking(runtime.makeStrand(), failure(&lanes)), std::runtime_error);
}

// Work under way when the lanes go ends first; none is left running.
TEST(AccountLanes, GoingJoinsTheWorkUnderWay) {
    // The lanes live only in the inner block; their destruction at its closing brace must wait for
    // the held step, which the opener releases 100 ms later.
    Runtime runtime;
    std::atomic<bool> finished{false};
    test::Gate held;
    std::future<void> running;
    std::thread opener;
    {
        AccountLanes lanes;
        auto work = [](AccountLanes* l, std::atomic<bool>* f, test::Gate* g) -> asio::awaitable<void> {
            auto step = [f, g] {
                g->pass();
                *f = true;
            };
            co_await l->run("alice", step);
        };
        running = asio::co_spawn(runtime.makeStrand(), work(&lanes, &finished, &held), asio::use_future);
        ASSERT_TRUE(held.entered());
        // The opener is declared outside the block so it can be joined afterwards; it opens the
        // gate only after the lanes' destruction has begun.
        opener = std::thread([&] {
            std::this_thread::sleep_for(100ms);
            held.open();
        });
    }
    // True only if destroying the lanes waited for the step to run to its end.
    EXPECT_TRUE(finished);
    opener.join();
    runtime.stop();
}

} // namespace
} // namespace tessaron
