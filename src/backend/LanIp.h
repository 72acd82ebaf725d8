#pragma once
#include <string>

namespace tessaron {

// A routable public IPv4 address; only the route towards it is looked up.
inline constexpr const char* kDefaultRouteProbeTarget = "1.1.1.1";

// The local IPv4 address the machine would use towards probeTarget (an IPv4
// literal): a UDP socket is connected to it, which sends nothing and only
// selects the route. The empty text when there is no route or on any failure.
std::string getLanIp(const std::string& probeTarget);

} // namespace tessaron
