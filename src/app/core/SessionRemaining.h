#pragma once
// The remaining time of a two-factor session, as the popover shows it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

using SystemMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// An internet date-time such as 2026-01-01T10:00:00Z, 2026-01-01T10:00:00+01:00
// or 2026-01-01T10:00:00.250Z; absent for any other text.
std::optional<SystemMicros> parseInternetDateTime(std::string_view text);

// "expires in 2h 5m", "expires in 45m", "expires in 9s"; absent below one second.
std::optional<std::string> remainingTimeText(int64_t seconds);

// The text for a session ending at expiresAt, seen at now; absent when there
// is no time, it does not parse, or less than a whole second is left.
std::optional<std::string> sessionRemainingText(const std::optional<std::string>& expiresAt,
                                                std::chrono::system_clock::time_point now);

} // namespace tessaron
