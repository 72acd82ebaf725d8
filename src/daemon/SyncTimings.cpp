/*
 * Arithmetic for the sync timing table: scaling entries down for tests, turning the server's
 * minute count into a pause, and adding to a time point, each saturating instead of wrapping.
 */
#include "daemon/SyncTimings.h"

#include <limits>

namespace tessaron {

std::chrono::milliseconds scaledDownDuration(std::chrono::milliseconds d, int64_t divisor) {
    // Integer division truncates: 5000 ms divided by 10000 is 0, which becomes 1 ms.
    const auto scaled = std::chrono::milliseconds(d.count() / divisor);
    return scaled.count() < 1 ? std::chrono::milliseconds(1) : scaled;
}

SyncTimings SyncTimings::scaledDown(int64_t divisor) const {
    if (divisor < 1) divisor = 1;
    // Starting from a copy keeps offlineNoticeWait unscaled.
    SyncTimings t = *this;
    t.heartbeatFirst = scaledDownDuration(heartbeatFirst, divisor);
    t.pollFirst = scaledDownDuration(pollFirst, divisor);
    t.updateFirst = scaledDownDuration(updateFirst, divisor);
    t.noServerRecheck = scaledDownDuration(noServerRecheck, divisor);
    t.pollRetry = scaledDownDuration(pollRetry, divisor);
    t.updateEvery = scaledDownDuration(updateEvery, divisor);
    t.heartbeatMinute = scaledDownDuration(heartbeatMinute, divisor);
    return t;
}

std::chrono::steady_clock::duration SyncTimings::heartbeatPause(int64_t minutes) const {
    using Duration = std::chrono::steady_clock::duration;
    if (minutes < 1) minutes = 1;
    const int64_t unit = std::chrono::duration_cast<Duration>(heartbeatMinute).count();
    const int64_t max = std::numeric_limits<Duration::rep>::max();
    // A zero heartbeatMinute gives a zero pause instead of a division by zero below.
    if (unit <= 0) return Duration::zero();
    // minutes × unit exceeds max exactly when minutes exceeds max / unit, checked without
    // multiplying.
    if (minutes > max / unit) return Duration::max();
    return Duration(minutes * unit);
}

std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point time,
                                                    std::chrono::steady_clock::duration d) {
    using TimePoint = std::chrono::steady_clock::time_point;
    // Comparing with max − d avoids computing time + d when it would overflow; the mirror check
    // below handles negative d.
    if (d.count() > 0 && time.time_since_epoch() > TimePoint::max().time_since_epoch() - d) return TimePoint::max();
    if (d.count() < 0 && time.time_since_epoch() < TimePoint::min().time_since_epoch() - d) return TimePoint::min();
    return time + d;
}

} // namespace tessaron
