/*
 * Takes the gap between the two clocks at construction and at each check, and reports a suspension
 * when the gap has grown by at least the threshold since the previous reading.
 */
#include "platform/linux/BoottimeJumpDetector.h"

#include <time.h>

namespace tessaron::platform {

namespace {

int64_t read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Whole seconds scaled to nanoseconds plus the remainder.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

BoottimeJumpDetector::Clocks BoottimeJumpDetector::systemClocks() {
    return {[] { return read(CLOCK_BOOTTIME); }, [] { return read(CLOCK_MONOTONIC); }};
}

BoottimeJumpDetector::BoottimeJumpDetector(Clocks clocks, std::chrono::nanoseconds threshold)
    : clocks_(std::move(clocks)), threshold_(threshold.count()), lastSuspended_(suspendedSoFar()) {}

bool BoottimeJumpDetector::suspendedSinceLastCheck() {
    const int64_t suspended = suspendedSoFar();
    // For example, a gap of 3 s before and 13 s now, with a 1 s threshold, counts as a 10 s
    // suspension.
    const bool jumped = suspended - lastSuspended_ >= threshold_;
    lastSuspended_ = suspended;
    return jumped;
}

} // namespace tessaron::platform
