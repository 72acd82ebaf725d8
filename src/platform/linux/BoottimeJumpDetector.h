#pragma once
// Notices a suspension without help from the system: CLOCK_BOOTTIME counts
// the time spent suspended and CLOCK_MONOTONIC does not, so the gap between
// them grows by exactly that time at each resume.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tessaron::platform {

class BoottimeJumpDetector {
public:
    // Readings of both clocks in nanoseconds.
    struct Clocks {
        std::function<int64_t()> boottime;
        std::function<int64_t()> monotonic;
    };
    static Clocks systemClocks();

    // The gap must grow by at least threshold to count: reading two clocks
    // one after the other is never exact.
    explicit BoottimeJumpDetector(Clocks clocks = systemClocks(),
                                  std::chrono::nanoseconds threshold = std::chrono::seconds(1));

    // True when the machine has been suspended since the previous check (or
    // since construction).
    bool suspendedSinceLastCheck();

private:
    int64_t suspendedSoFar() const { return clocks_.boottime() - clocks_.monotonic(); }

    Clocks clocks_;
    int64_t threshold_;
    int64_t lastSuspended_;
};

} // namespace tessaron::platform
