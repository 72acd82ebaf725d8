#pragma once
// Registers for the platform's wake reports and passes each one to onWake.
// The daemon never delays or refuses sleep.
#include <functional>
#include <memory>

#include "platform/PowerEvents.h"

namespace tessaron {

class PowerMonitor {
public:
    PowerMonitor(std::unique_ptr<platform::PowerEvents> events, std::function<void()> onWake);
    ~PowerMonitor();
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // Logs whether the registration worked; without it the daemon runs on
    // without wake reports.
    void start();
    // Once it returns, onWake is never called again.
    void stop();

private:
    std::unique_ptr<platform::PowerEvents> events_;
    std::function<void()> onWake_;
};

} // namespace tessaron
