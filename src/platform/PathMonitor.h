#pragma once
#include <functional>

namespace tessaron::platform {

// Tells when the machine's network path (interfaces, addresses, routes) may
// have changed. What changed is never said.
class PathMonitor {
public:
    virtual ~PathMonitor() = default;
    // Starts watching. onUpdate runs on the monitor's own thread, one call at
    // a time: once right after the start, describing the path as it is then,
    // and again after changes. Throws std::system_error when the watching
    // cannot be set up.
    virtual void start(std::function<void()> onUpdate) = 0;
    // Ends the watching; once it returns, no call of onUpdate runs or
    // follows. Idempotent.
    virtual void stop() = 0;
};

} // namespace tessaron::platform
