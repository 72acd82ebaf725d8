/*
 * Builds a running tunnel's route record from profile text, working out the default-route flag and
 * IPv4 networks once, at construction, so later checks only read stored values.
 */
#include "tunnel/TunnelRoutes.h"

#include "tunnel/ProfileText.h"

#include <algorithm>

namespace tessaron {

bool isDefaultRouteItem(std::string_view item) { return item.starts_with("0.0.0.0/0"); }

// The flag and networks read allowedIps_ and addresses_, which are declared first and so are
// already filled.
TunnelRoutes::TunnelRoutes(std::vector<std::string> allowedIps, std::vector<std::string> addresses)
    : allowedIps_(std::move(allowedIps)), addresses_(std::move(addresses)),
      routesDefault_(std::any_of(allowedIps_.begin(), allowedIps_.end(),
                                 [](const std::string& item) { return isDefaultRouteItem(item); })),
      networks_(NetworkRanges::of({allowedIps_, addresses_})) {}

TunnelRoutes TunnelRoutes::ofProfile(std::string_view text) { return {allowedIpsItems(text), addressItems(text)}; }

} // namespace tessaron
