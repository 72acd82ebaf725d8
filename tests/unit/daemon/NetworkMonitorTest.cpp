// The debounce of path updates, in virtual time.
#include "daemon/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "CoreTestSupport.h"
#include "FakeMonitors.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using Offsets = std::vector<std::chrono::steady_clock::duration>;

asio::awaitable<void> nothing() { co_return; }

class NetworkMonitorTest : public ::testing::Test {
protected:
    NetworkMonitorTest()
        : queue(runtime.makeStrand()), paths(new test::FakePathMonitor),
          monitor(std::unique_ptr<platform::PathMonitor>(paths), queue, clock, waiter, 3s, [this] { ++changes; }) {
        monitor.start();
        origin = clock.steadyNow();
    }
    ~NetworkMonitorTest() override {
        waiter.stop();
        runtime.stop();
    }

    // One update, handled to the point where the debounce waits (or not).
    void update() {
        paths->update();
        // The update runs on the queue, and the debounce it may start after it.
        runBlocking(queue, nothing());
        runBlocking(queue, nothing());
    }
    Offsets pauses() { return waiter.deadlinesFrom(origin); }

    Runtime runtime;
    test::ManualClock clock;
    test::ManualWaiter waiter{clock};
    Strand queue;
    std::atomic<int> changes{0};
    test::FakePathMonitor* paths;
    NetworkMonitor monitor;
    std::chrono::steady_clock::time_point origin;
};

TEST_F(NetworkMonitorTest, TheFirstUpdateIsNoChangeTheSecondFiresThreeSecondsLater) {
    update();
    EXPECT_EQ(pauses(), Offsets{});

    update();
    EXPECT_EQ(pauses(), Offsets{3s});
    waiter.advance(2999ms);
    EXPECT_EQ(changes.load(), 0);
    waiter.advance(1ms);
    EXPECT_TRUE(test::eventually([&] { return changes.load() == 1; }));
    EXPECT_EQ(pauses(), Offsets{});
}

TEST_F(NetworkMonitorTest, ABurstFiresOnceThreeSecondsAfterItsLastUpdate) {
    update();
    update();
    waiter.advance(1s);
    update();
    waiter.advance(1s);
    update();
    // The debounce wakes when the first update's time is up, finds the
    // burst went on, and waits for the rest.
    waiter.advance(1s);
    ASSERT_TRUE(waiter.waitForPauses(1));
    EXPECT_EQ(pauses(), Offsets{5s});
    EXPECT_EQ(changes.load(), 0);
    waiter.advance(2s);
    EXPECT_TRUE(test::eventually([&] { return changes.load() == 1; }));

    // A later burst fires again.
    update();
    EXPECT_EQ(pauses(), Offsets{8s});
    waiter.advance(3s);
    EXPECT_TRUE(test::eventually([&] { return changes.load() == 2; }));
}

} // namespace
} // namespace tessaron
