#include "daemon/TunnelTimings.h"

namespace tessaron {

namespace {

std::chrono::milliseconds divided(std::chrono::milliseconds d, int64_t divisor) {
    const auto scaled = std::chrono::milliseconds(d.count() / divisor);
    return scaled.count() < 1 ? std::chrono::milliseconds(1) : scaled;
}

} // namespace

TunnelTimings TunnelTimings::scaledDown(int64_t divisor) const {
    if (divisor < 1) divisor = 1;
    TunnelTimings t;
    t.gatewayProbeWindow = divided(gatewayProbeWindow, divisor);
    t.gatewayProbeTimeout = divided(gatewayProbeTimeout, divisor);
    t.pauseAfterFailedProbe = divided(pauseAfterFailedProbe, divisor);
    t.pauseAfterStaleHandshake = divided(pauseAfterStaleHandshake, divisor);
    t.networkChangeDebounce = divided(networkChangeDebounce, divisor);
    t.pauseBeforeReverify = divided(pauseBeforeReverify, divisor);
    t.autoActionInterval = divided(autoActionInterval, divisor);
    return t;
}

} // namespace tessaron
