#pragma once
#include <string_view>

namespace tessaron::platform {

inline constexpr std::string_view logSubsystem = "com.kestrom.tessaron";

enum class SystemLogLevel { info, error };

// Writes one entry to the system log under logSubsystem and the given
// category. Never fails and never blocks for long; without a system log
// service it writes nothing.
void writeSystemLog(std::string_view identifier, std::string_view category, SystemLogLevel level,
                    std::string_view message);

} // namespace tessaron::platform
