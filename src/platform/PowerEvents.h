#pragma once
#include <functional>

namespace tessaron::platform {

// Tells when the machine has woken from sleep. Sleep itself is never delayed
// or refused.
class PowerEvents {
public:
    virtual ~PowerEvents() = default;
    // Starts watching. onWake runs on the watcher's own thread, one call at a
    // time, after each wake. False when no watching could be set up.
    virtual bool start(std::function<void()> onWake) = 0;
    // Ends the watching; once it returns, no call of onWake runs or follows.
    // Idempotent.
    virtual void stop() = 0;
};

} // namespace tessaron::platform
