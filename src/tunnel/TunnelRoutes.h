#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// What a tunnel routes as its profile wrote it when it was brought up: the
// items of the profile's AllowedIPs lines and of its first Address line,
// texts as they stand. Kept with the running tunnel, so that later checks
// compare with what runs rather than with whatever file now bears its name.
struct TunnelRoutes {
    std::vector<std::string> allowedIps;
    std::vector<std::string> addresses;

    bool operator==(const TunnelRoutes&) const = default;

    static TunnelRoutes ofProfile(std::string_view text);
};

} // namespace tessaron
