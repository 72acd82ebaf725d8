/*
 * Builds the log command that prints this program's subsystem entries from the last 48 hours,
 * compactly.
 */
#include "platform/SystemLog.h"
#include "platform/SystemLogQuery.h"

namespace tessaron::platform {

SystemLogQuery macUnifiedLogQuery() {
    return {"/usr/bin/log",
            {"show", "--last", "48h", "--predicate", "subsystem == \"" + std::string(logSubsystem) + "\"", "--style",
             "compact"}};
}

} // namespace tessaron::platform
