#include "platform/SystemLog.h"
#include "platform/SystemLogQuery.h"

namespace tessaron::platform {

SystemLogQuery journalLogQuery(const std::string& journalctlPath) {
    // --quiet keeps journalctl's own notices (such as "-- No entries --") out
    // of the output, so an empty journal reads as no lines at all.
    return {journalctlPath,
            {"--since=-48h", "--no-pager", "--quiet", "--output=short-iso-precise",
             "TESSARON_SUBSYSTEM=" + std::string(logSubsystem)}};
}

} // namespace tessaron::platform
