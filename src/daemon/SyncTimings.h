#pragma once
// Every wait of the daemon's exchange with the management server, in one
// table. Production values by default; tests scale the whole table down.
#include <chrono>
#include <cstdint>

namespace tessaron {

struct SyncTimings {
    std::chrono::milliseconds heartbeatFirst{std::chrono::seconds(5)};
    std::chrono::milliseconds pollFirst{std::chrono::seconds(10)};
    std::chrono::milliseconds updateFirst{std::chrono::seconds(60)};
    // How often the heartbeat and the long poll look again for a server
    // address while none is configured.
    std::chrono::milliseconds noServerRecheck{std::chrono::seconds(3)};
    std::chrono::milliseconds pollRetry{std::chrono::seconds(15)};
    std::chrono::milliseconds updateEvery{std::chrono::seconds(3600)};
    // One minute of the heartbeat interval the server sets in minutes.
    std::chrono::milliseconds heartbeatMinute{std::chrono::minutes(1)};
    // How long shutdown waits for the offline notice. A bound, not a pace:
    // scaling leaves it alone.
    std::chrono::milliseconds offlineNoticeWait{std::chrono::seconds(3)};

    // The loops' entries divided by divisor (at least 1 ms each).
    SyncTimings scaledDown(int64_t divisor) const;

    // minutes × heartbeatMinute, saturated at the longest duration a clock
    // can hold.
    std::chrono::steady_clock::duration heartbeatPause(int64_t minutes) const;
};

// time + d, saturated instead of overflowing.
// d divided by divisor, never below 1 ms: how tests scale a timing table down.
std::chrono::milliseconds scaledDownDuration(std::chrono::milliseconds d, int64_t divisor);

std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point time,
                                                    std::chrono::steady_clock::duration d);

} // namespace tessaron
