/*
 * Supplies a process-wide clock that reads the real system and steady clocks, and turns a wall
 * time into UTC text with whole seconds by breaking it down with gmtime_r and formatting it with
 * strftime.
 */
#include "base/Clock.h"

#include <ctime>

namespace tessaron {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

std::string iso8601Utc(std::chrono::system_clock::time_point time) {
    // Whole seconds, rounded towards the past also before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    // A time that gmtime_r cannot break down yields the epoch's text rather than an empty string.
    if (::gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00Z";
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, n);
}

} // namespace tessaron
