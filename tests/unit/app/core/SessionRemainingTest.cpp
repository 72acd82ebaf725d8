/*
 * Tests two functions. parseInternetDateTime turns an internet date-time string into microsecond
 * system time, or nothing. sessionRemainingText takes an optional expiry string and a current time
 * and renders the time left as "expires in …", or nothing. Each test walks a table of cases built
 * around one fixed expiry instant and compares the optional results directly. Failure messages
 * carry the case's input.
 */
#include "app/core/SessionRemaining.h"

#include <gtest/gtest.h>

using namespace tessaron;
using namespace std::chrono;

namespace {

// 2026-01-01T10:00:00Z
const system_clock::time_point tenOClock = system_clock::time_point(seconds(1767261600));

// Sixty minutes and up shows hours and minutes, with 7500 s giving 2 h 5 m. Sixty seconds and up
// shows minutes alone, and below that it shows whole seconds. 59,999 ms shows 59s, so partial
// units are dropped. Anything under one second, zero or already past yields nullopt.
TEST(SessionRemaining, TextsAtTheBoundaries) {
    struct Case {
        system_clock::duration ahead;
        std::optional<std::string> text;
    } cases[] = {
        {seconds(3600), "expires in 1h 0m"},
        {seconds(3599), "expires in 59m"},
        {seconds(7500), "expires in 2h 5m"},
        {seconds(2700), "expires in 45m"},
        {seconds(60), "expires in 1m"},
        {seconds(59), "expires in 59s"},
        {milliseconds(59999), "expires in 59s"},
        {seconds(1), "expires in 1s"},
        {milliseconds(500), std::nullopt},
        {seconds(0), std::nullopt},
        {seconds(-30), std::nullopt},
    };
    // Each case subtracts its lead from the expiry instant, so a negative lead puts "now" after
    // the expiry.
    for (const auto& c : cases) {
        // The expiry is ten o'clock; "now" lies the given time before it.
        EXPECT_EQ(sessionRemainingText(std::string("2026-01-01T10:00:00Z"), tenOClock - c.ahead), c.text)
            << duration_cast<milliseconds>(c.ahead).count();
    }
    // An absent expiry gives no text whatever the current time.
    EXPECT_EQ(sessionRemainingText(std::nullopt, tenOClock), std::nullopt);
}

// Offsets are removed to reach UTC, so 11:00+01:00 and 08:30-01:30 both equal 10:00Z. A fraction
// of one or more digits is kept to the microsecond. A space for T, a missing zone or seconds, a
// bare dot, an offset without its colon, trailing text, or an impossible calendar or clock field
// rejects the whole string.
TEST(SessionRemaining, InternetDateTimes) {
    const auto ten = time_point_cast<microseconds>(tenOClock);
    struct Case {
        const char* text;
        std::optional<SystemMicros> parsed;
    } cases[] = {
        {"2026-01-01T10:00:00Z", ten},
        {"2026-01-01T10:00:00.250Z", ten + milliseconds(250)},
        {"2026-01-01T10:00:00.5Z", ten + milliseconds(500)},
        {"2026-01-01T11:00:00+01:00", ten},
        {"2026-01-01T08:30:00-01:30", ten},
        {"2024-02-29T00:00:00Z", SystemMicros(sys_days(2024y / 2 / 29))},
        {"2026-01-01 10:00:00Z", std::nullopt},
        {"2026-01-01T10:00:00", std::nullopt},
        {"2026-01-01T10:00Z", std::nullopt},
        {"2026-01-01T10:00:00.Z", std::nullopt},
        {"2026-01-01T10:00:00+0100", std::nullopt},
        {"2026-01-01T10:00:00Zjunk", std::nullopt},
        {"2026-02-30T10:00:00Z", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T10:60:00Z", std::nullopt},
        {"", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInternetDateTime(c.text), c.parsed) << c.text;
}

// A 250 ms fraction in the expiry does not change the text 59 s before the whole second, and an
// unparsable expiry gives nothing.
TEST(SessionRemaining, FractionalExpiryCountsLikeTheWholeSecond) {
    EXPECT_EQ(sessionRemainingText(std::string("2026-01-01T10:00:00.250Z"), tenOClock - seconds(59)),
              sessionRemainingText(std::string("2026-01-01T10:00:00Z"), tenOClock - seconds(59)));
    EXPECT_EQ(sessionRemainingText(std::string("not a date"), tenOClock), std::nullopt);
}

} // namespace
