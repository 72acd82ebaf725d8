/*
 * Wraps a platform power-event source: start hands it the wake callback and logs the outcome, and
 * stop, also run by the destructor, ends it.
 */
#include "daemon/PowerMonitor.h"

#include "base/Log.h"

namespace tessaron {

PowerMonitor::PowerMonitor(std::unique_ptr<platform::PowerEvents> events, std::function<void()> onWake)
    : events_(std::move(events)), onWake_(std::move(onWake)) {}

PowerMonitor::~PowerMonitor() { stop(); }

void PowerMonitor::start() {
    if (events_->start(onWake_))
        log("PowerMonitor: registered for sleep/wake");
    else
        logError("PowerMonitor: IORegisterForSystemPower failed");
}

void PowerMonitor::stop() { events_->stop(); }

} // namespace tessaron
