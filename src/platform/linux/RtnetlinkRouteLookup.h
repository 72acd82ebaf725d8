#pragma once
#include "platform/RouteLookup.h"

#include <chrono>

namespace tessaron::platform {

// Routes and their devices as `ip route get`, `ip route show default` and
// `ip link show` read them, asked of the routing socket of the calling
// thread's network namespace: one request and its reply for each
// destination and each device, one dump for the default routes. Each call
// has a socket of its own, so calls may run side by side; a kernel that does
// not answer within the time-out leaves the answer unknown.
class RtnetlinkRouteLookup final : public RouteLookup {
public:
    explicit RtnetlinkRouteLookup(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    std::vector<std::optional<RoutePath>> pathsTo(const std::vector<std::string>& destinations) override;
    std::vector<RoutePath> defaultRoutes(bool v6) override;

private:
    std::chrono::milliseconds timeout_;
};

} // namespace tessaron::platform
