#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tessaron::platform {

// The program that prints the entries both of our programs wrote to the
// system log (subsystem logSubsystem) during the last 48 hours, oldest first,
// one a line, and how long it may take. The program is started directly by
// its absolute path with exactly these arguments.
struct SystemLogQuery {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// Linux: journalctl, matching the subsystem field our entries carry, and
// printing no more than the newest lastLines of them.
SystemLogQuery journalLogQuery(const std::string& journalctlPath, std::size_t lastLines);

// macOS: the unified log's "log show".
SystemLogQuery macUnifiedLogQuery();

} // namespace tessaron::platform
