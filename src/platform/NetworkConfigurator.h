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

// The system side of a tunnel's interface, route and DNS configuration. The
// order of calls and the choice of items are the caller's; each call runs the
// platform's tools and ignores their outcome.
class NetworkConfigurator {
public:
    virtual ~NetworkConfigurator() = default;

    virtual void addAddress(const std::string& iface, const IpItem& item) = 0;
    virtual void setMtu(const std::string& iface, long long mtu) = 0;
    virtual void setUp(const std::string& iface) = 0;
    virtual void addRoute(const std::string& iface, const IpItem& item) = 0;
    virtual std::optional<std::string> defaultGatewayV4() = 0;
    // A host route to a tunnel endpoint outside the tunnel, through gateway.
    virtual void addHostRoute(const std::string& hostV4, const std::optional<std::string>& gateway) = 0;
    // servers is never empty; searchDomains hold no white space or control character.
    virtual void setDns(const std::string& iface, const std::vector<std::string>& servers,
                        const std::vector<std::string>& searchDomains) = 0;
    virtual void removeDns(const std::string& iface) = 0;
};

} // namespace tessaron::platform
