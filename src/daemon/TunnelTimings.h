#pragma once
// Every wait of the tunnel workflows in one table: how long a new or
// re-verified tunnel's gateway is probed, how long one probe may take, the
// pauses between probes and handshake readings, and the waits around the
// reaction to a network change or wake. Production values by default; tests
// scale the whole table down.
#include <chrono>
#include <cstdint>

namespace tessaron {

struct TunnelTimings {
    // From the start of a verification (or of a whole re-verification pass).
    std::chrono::milliseconds gatewayProbeWindow{std::chrono::seconds(15)};
    std::chrono::milliseconds gatewayProbeTimeout{std::chrono::seconds(4)};
    std::chrono::milliseconds pauseAfterFailedProbe{std::chrono::seconds(2)};
    std::chrono::milliseconds pauseAfterStaleHandshake{std::chrono::seconds(2)};
    // A burst of network path updates counts once, this long after its last.
    std::chrono::milliseconds networkChangeDebounce{std::chrono::seconds(3)};
    // After a network change or wake, before the tunnels are verified again.
    std::chrono::milliseconds pauseBeforeReverify{std::chrono::seconds(5)};
    // How long after it connected or disconnected the auto-connect action
    // stays its hand.
    std::chrono::milliseconds autoActionInterval{std::chrono::seconds(60)};

    // Every entry divided by divisor (at least 1 ms each).
    TunnelTimings scaledDown(int64_t divisor) const;
};

// Counts and ages that are not waits, and so never scale.
struct TunnelLimits {
    // A handshake at most this old proves that traffic flows.
    static constexpr int64_t freshHandshakeSeconds = 179;
    // Readings of the handshake time after a connect.
    static constexpr int handshakeReadingsAfterConnect = 5;
    // How long an inactive registration answer stands before the connect
    // workflow asks the server again.
    static constexpr std::chrono::hours registrationAnswerValidity{24};
};

} // namespace tessaron
