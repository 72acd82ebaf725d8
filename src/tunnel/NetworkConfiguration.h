#pragma once
#include "platform/NetworkConfigurator.h"
#include "tunnel/TunnelDns.h"
#include "tunnel/WireGuardConfig.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaron {

// An IP literal with an optional prefix of one to three digits within the
// family's range: the only form of address and allowed-IP item that reaches
// a command line.
std::optional<platform::IpItem> acceptedIpItem(const std::string& item);

bool isIpv4Literal(const std::string& text);

// Addresses, MTU, link up and routes, handed to the platform as one set,
// then DNS. Without an MTU in the profile the interface gets the path's
// toward the endpoints less WireGuard's overhead, at most 1420; a route one
// of the interface's own addresses already gives, or that an item before it
// gave, is left out. resolvedEndpoints are the peers' endpoints as the set
// request wrote them, so that an endpoint given by name is pinned, and its
// path measured, by the address it resolved to.
//
// The tunnel is up only with its addresses and the routes of its allowed
// IPs: when the system refuses one of them, DNS is left alone and the
// answer names the first refused ("the system refused its route
// fd77::/64"); an MTU below IPv6's least with IPv6 to carry is refused so,
// before anything is applied. A refused MTU, link state or endpoint pin is
// logged by the platform and no more, as before.
std::optional<std::string> configureNetwork(platform::NetworkConfigurator& net, const std::string& iface,
                                            const WireGuardConfig& cfg,
                                            const std::vector<std::optional<std::string>>& resolvedEndpoints);

// The DNS the profile gives its tunnel: its servers, and those of its search
// domains a resolver can take.
TunnelDns dnsOf(const WireGuardConfig& cfg);

// Sets the tunnel's DNS; nothing for a tunnel without servers.
void applyDns(platform::NetworkConfigurator& net, const std::string& iface, const TunnelDns& dns);

// Removes the interface's DNS entry: the tunnel's DNS is not known (a start
// cut off, a marker of an earlier version).
void teardownNetwork(platform::NetworkConfigurator& net, const std::string& iface);
// The same for a tunnel whose DNS is known: one without servers has no entry,
// and no resolver is asked.
void teardownNetwork(platform::NetworkConfigurator& net, const std::string& iface, const TunnelDns& dns);

} // namespace tessaron
