#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

// One way out of the system as its routing table has it: for a route with
// several next hops, one of them.
struct RoutePath {
    std::optional<long long> mtu;       // the route's own MTU, unless it is locked
    std::optional<long long> deviceMtu; // the MTU of the device it leaves by
    std::optional<std::string> gateway; // numeric, of the route's family
    std::optional<std::string> device;  // the name of the device it leaves by
};

// Reads the system's routes without starting a process.
class RouteLookup {
public:
    virtual ~RouteLookup() = default;

    // The path the system would take toward each destination (an IP
    // literal), in the destinations' order; none for one it has no route to
    // or that is no IP literal.
    virtual std::vector<std::optional<RoutePath>> pathsTo(const std::vector<std::string>& destinations) = 0;
    // The main table's default routes of the family, in the system's order,
    // each next hop of a route with several as a path of its own.
    virtual std::vector<RoutePath> defaultRoutes(bool v6) = 0;
};

} // namespace tessaron::platform
