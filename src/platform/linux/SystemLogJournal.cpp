#include "platform/SystemLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>

namespace tessaron::platform {

void writeSystemLog(std::string_view identifier, std::string_view category, SystemLogLevel level,
                    std::string_view message) {
    // sd_journal_send fails quietly (with a negative errno) when journald is
    // not running, which is what we want here.
    const std::string msg(message), ident(identifier), cat(category), sub(logSubsystem);
    sd_journal_send("MESSAGE=%s", msg.c_str(), "PRIORITY=%d", level == SystemLogLevel::error ? LOG_ERR : LOG_INFO,
                    "SYSLOG_IDENTIFIER=%s", ident.c_str(), "TESSARON_SUBSYSTEM=%s", sub.c_str(),
                    "TESSARON_CATEGORY=%s", cat.c_str(), nullptr);
}

} // namespace tessaron::platform
