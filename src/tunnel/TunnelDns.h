#pragma once
#include <string>
#include <vector>

namespace tessaron {

// The DNS a tunnel applies while it is up: its profile's servers and the
// search domains a resolver can take. No servers: the tunnel leaves the
// system's DNS alone.
struct TunnelDns {
    std::vector<std::string> servers;
    std::vector<std::string> searchDomains;

    bool operator==(const TunnelDns&) const = default;
};

} // namespace tessaron
