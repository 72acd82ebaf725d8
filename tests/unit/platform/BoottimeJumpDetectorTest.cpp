// Noticing a suspension from the two clocks, with clocks the test moves.
#include "platform/linux/BoottimeJumpDetector.h"

#include <gtest/gtest.h>

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;

struct FakeClocks {
    int64_t boottime = 5'000'000'000;
    int64_t monotonic = 4'000'000'000;

    BoottimeJumpDetector::Clocks clocks() {
        return {[this] { return boottime; }, [this] { return monotonic; }};
    }
    void run(std::chrono::nanoseconds d) {
        boottime += d.count();
        monotonic += d.count();
    }
    void suspend(std::chrono::nanoseconds d) { boottime += d.count(); }
};

TEST(BoottimeJumpDetector, OnlyTimeSpentSuspendedCounts) {
    FakeClocks c;
    BoottimeJumpDetector detector(c.clocks());
    // An earlier suspension, before the detector started, is none of its
    // business.
    EXPECT_FALSE(detector.suspendedSinceLastCheck());
    c.run(1h);
    EXPECT_FALSE(detector.suspendedSinceLastCheck());

    c.run(2s);
    c.suspend(30min);
    c.run(1s);
    EXPECT_TRUE(detector.suspendedSinceLastCheck());
    // Reported once.
    EXPECT_FALSE(detector.suspendedSinceLastCheck());

    // Two readings a little apart are not a suspension.
    c.suspend(999ms);
    EXPECT_FALSE(detector.suspendedSinceLastCheck());
    c.monotonic += 5'000; // the second reading taken a moment later
    EXPECT_FALSE(detector.suspendedSinceLastCheck());
    c.suspend(1s);
    EXPECT_TRUE(detector.suspendedSinceLastCheck());
}

TEST(BoottimeJumpDetector, SystemClocksShowNoSuspensionWhileRunning) {
    BoottimeJumpDetector detector;
    EXPECT_FALSE(detector.suspendedSinceLastCheck());
}

} // namespace
} // namespace tessaron::platform
