#include "platform/SystemLog.h"
#include "platform/SystemLogQuery.h"

namespace tessaron::platform {

SystemLogQuery journalLogQuery(const std::string& journalctlPath, std::size_t lastLines) {
    // --quiet keeps journalctl's own notices (such as "-- No entries --") out
    // of the output, so an empty journal reads as no lines at all. --lines
    // has it start from the newest entries instead of printing two days.
    return {journalctlPath,
            {"--since=-48h", "--lines=" + std::to_string(lastLines), "--no-pager", "--quiet",
             "--output=short-iso-precise", "TESSARON_SUBSYSTEM=" + std::string(logSubsystem)}};
}

} // namespace tessaron::platform
