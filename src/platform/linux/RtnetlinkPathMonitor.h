#pragma once
// Path updates from the kernel's routing socket: every link, address and
// route change, IPv4 and IPv6, of the network namespace the monitor was
// started in.
#include <thread>

#include "platform/PathMonitor.h"

namespace tessaron::platform {

class RtnetlinkPathMonitor final : public PathMonitor {
public:
    RtnetlinkPathMonitor() = default;
    ~RtnetlinkPathMonitor() override;
    RtnetlinkPathMonitor(const RtnetlinkPathMonitor&) = delete;
    RtnetlinkPathMonitor& operator=(const RtnetlinkPathMonitor&) = delete;

    void start(std::function<void()> onUpdate) override;
    void stop() override;

private:
    void run();
    // Reads every message waiting; true when one of them told of a change
    // (or some were lost, which may have).
    bool drain();

    std::function<void()> onUpdate_;
    int socket_ = -1;
    int wake_ = -1; // written by stop()
    std::thread thread_;
};

} // namespace tessaron::platform
