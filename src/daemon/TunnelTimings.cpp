/*
 * Scales the tunnel timing table down for tests, using the same per-entry helper as the sync
 * table.
 */
#include "daemon/TunnelTimings.h"

#include "daemon/SyncTimings.h"

namespace tessaron {

TunnelTimings TunnelTimings::scaledDown(int64_t divisor) const {
    // A divisor of 0 or below counts as 1, leaving the table unchanged.
    if (divisor < 1) divisor = 1;
    // Every field is overwritten below, so the defaults here never reach the result.
    TunnelTimings t;
    t.gatewayProbeWindow = scaledDownDuration(gatewayProbeWindow, divisor);
    t.gatewayProbeTimeout = scaledDownDuration(gatewayProbeTimeout, divisor);
    t.pauseAfterFailedProbe = scaledDownDuration(pauseAfterFailedProbe, divisor);
    t.pauseAfterStaleHandshake = scaledDownDuration(pauseAfterStaleHandshake, divisor);
    t.networkChangeDebounce = scaledDownDuration(networkChangeDebounce, divisor);
    t.pauseBeforeReverify = scaledDownDuration(pauseBeforeReverify, divisor);
    t.autoActionInterval = scaledDownDuration(autoActionInterval, divisor);
    return t;
}

} // namespace tessaron
