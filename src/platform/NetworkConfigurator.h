#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

// An address or route item already checked to be an IP literal with an
// optional prefix length in range.
struct IpItem {
    std::string text;           // as written in the profile
    std::string address;        // the part before "/"
    std::optional<int> prefix;
    bool v6 = false;
};

// One setting of a tunnel's interface. A host route pins an endpoint
// (item.address, of either family) to the system's default gateway of its
// family, outside the tunnel.
struct InterfaceSetting {
    enum class Kind { address, mtu, up, route, hostRoute };
    Kind kind;
    IpItem item;       // address, route, hostRoute
    long long mtu = 0; // mtu
};

// The system side of a tunnel's interface, route and DNS configuration. The
// choice and order of settings are the caller's, and so is what a refused
// one means for the tunnel; the platform applies them with its tools and
// tells which the system refused.
class NetworkConfigurator {
public:
    virtual ~NetworkConfigurator() = default;

    // Applies settings to iface in their order; one the system refuses does
    // not keep the others from being applied. Gives the positions in
    // settings of those refused, in order; when the tools cannot tell which
    // (they could not run, or ended without saying), every one.
    virtual std::vector<size_t> configureInterface(const std::string& iface,
                                                   const std::vector<InterfaceSetting>& settings) = 0;
    // The largest MTU of the system's paths toward destinations (IP
    // literals), as the route or else its device has it; when none of them
    // is known, that of the default route. None when unknown. Asked before
    // the tunnel's routes exist.
    virtual std::optional<long long> pathMtu(const std::vector<std::string>& destinations) = 0;
    // The tunnel's servers first and alone while it is up, through the
    // resolver that runs now. servers is never empty; searchDomains hold no
    // white space or control character. Applying the same again changes
    // nothing, so a caller may make sure of an entry by setting it anew.
    virtual void setDns(const std::string& iface, const std::vector<std::string>& servers,
                        const std::vector<std::string>& searchDomains) = 0;
    // What the system resolved with before setDns comes back.
    virtual void removeDns(const std::string& iface) = 0;
    // Removes the DNS entries of interfaces whose names begin with
    // interfacePrefix and that no longer exist (their tunnels ended while no
    // daemon watched); returns their names.
    virtual std::vector<std::string> removeOrphanedDns(const std::string& interfacePrefix) = 0;
};

} // namespace tessaron::platform
