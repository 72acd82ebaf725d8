#pragma once
#include <chrono>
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
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Linux: journalctl, matching the subsystem field our entries carry.
SystemLogQuery journalLogQuery(const std::string& journalctlPath);

// macOS: the unified log's "log show".
SystemLogQuery macUnifiedLogQuery();

} // namespace tessaron::platform
