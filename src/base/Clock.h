#pragma once
// The daemon's sources of time. Wall-clock time is for texts and epochs,
// steady time for intervals and deadlines; tests substitute a manual clock.
#include <chrono>
#include <string>

namespace tessaron {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;

    // The real clocks; lives for the whole process.
    static const Clock& system();
};

// ISO 8601 in UTC with whole seconds and a trailing "Z", e.g.
// 2025-03-01T08:15:30Z.
std::string iso8601Utc(std::chrono::system_clock::time_point time);

} // namespace tessaron
