#pragma once
#include "tunnel/NetworkRanges.h"

#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// An AllowedIPs item that sends all IPv4 traffic through the tunnel, by the
// plain text test the conflict checks apply to the item as written.
bool isDefaultRouteItem(std::string_view item);

// What a tunnel routes as its profile wrote it when it was brought up: the
// items of the profile's AllowedIPs lines and of its first Address line,
// texts as they stand. Kept with the running tunnel, so that later checks
// compare with what runs rather than with whatever file now bears its name,
// and kept parsed, so that a check does not read them again.
class TunnelRoutes {
public:
    TunnelRoutes() = default;
    TunnelRoutes(std::vector<std::string> allowedIps, std::vector<std::string> addresses);

    static TunnelRoutes ofProfile(std::string_view text);

    const std::vector<std::string>& allowedIps() const { return allowedIps_; }
    const std::vector<std::string>& addresses() const { return addresses_; }

    // Whether an AllowedIPs item is a default route.
    bool routesDefault() const { return routesDefault_; }
    // The IPv4 networks of both lists: the interface also carries the
    // networks of its own addresses.
    const NetworkRanges& networks() const { return networks_; }

    bool operator==(const TunnelRoutes& other) const {
        return allowedIps_ == other.allowedIps_ && addresses_ == other.addresses_;
    }

private:
    std::vector<std::string> allowedIps_;
    std::vector<std::string> addresses_;
    bool routesDefault_ = false;
    NetworkRanges networks_;
};

} // namespace tessaron
