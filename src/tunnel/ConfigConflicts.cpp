// The address-conflict checks of ConfigManager: they read the routes and
// addresses of stored profiles and never fail; a profile that cannot be read
// contributes nothing.
#include "tunnel/ConfigManager.h"

#include "platform/AtomicFile.h"
#include "tunnel/CidrV4.h"
#include "tunnel/NetworkRanges.h"
#include "tunnel/ProfileText.h"
#include "tunnel/TrustedNetworkDetector.h"

#include <algorithm>
#include <system_error>

namespace tessaron {

namespace {

// False when either text is one that parseCidrV4 refuses, so an IPv6 item never counts as a
// conflict.
bool overlapsAsNetworks(std::string_view a, std::string_view b) {
    const auto x = parseCidrV4(a);
    if (!x) return false;
    const auto y = parseCidrV4(b);
    return y && overlaps(*x, *y);
}

} // namespace

// A missing file, a read failure or a sealed profile that the key cannot open all give no text
// rather than an error.
std::optional<std::string> ConfigManager::readProfileText(const std::string& path) {
    try {
        auto data = platform::readFile(path);
        if (!data) return std::nullopt;
        // Files ending in .conf.enc are opened with the store key before lossy UTF-8 decoding; any
        // other file is decoded as stored.
        return decodeUtf8Lossy(path.ends_with(".conf.enc") ? openSealed(*data) : *data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> ConfigManager::readAllowedIps(const std::string& path) {
    const auto text = readProfileText(path);
    return text ? allowedIpsItems(*text) : std::vector<std::string>{};
}

std::vector<std::string> ConfigManager::readAddress(const std::string& path) {
    const auto text = readProfileText(path);
    return text ? addressItems(*text) : std::vector<std::string>{};
}

std::optional<TunnelRoutes> ConfigManager::storedRoutesOf(const ActiveTunnel& tunnel) {
    // With an account, only that user's directory is looked in; without one, every user's
    // directory is searched for the tunnel's name and the first match is used.
    const auto path = tunnel.account ? storedPath(*tunnel.account, tunnel.name) : storedPathByTunnel(tunnel.name);
    if (!path) return std::nullopt;
    // Found but unreadable: a tunnel that routes nothing we can tell.
    const auto text = readProfileText(*path);
    return text ? TunnelRoutes::ofProfile(*text) : TunnelRoutes{};
}

std::optional<std::string> ConfigManager::findAllowedIpsConflict(const std::string& user, const std::string& profile,
                                                                 const std::vector<ActiveTunnel>& activeTunnels) {
    std::lock_guard lock(mutex_);
    const auto path = storedPath(user, profile);
    if (!path) return std::nullopt;
    const auto routes = readAllowedIps(*path);
    // Nothing can conflict when the new profile routes nothing or no tunnel is up.
    if (routes.empty() || activeTunnels.empty()) return std::nullopt;
    // A default route in the new profile conflicts with any active tunnel whose routes can be
    // learned.
    const bool fullTunnel = std::any_of(routes.begin(), routes.end(), isDefaultRouteItem);
    const NetworkRanges networks = NetworkRanges::of({routes});
    for (const auto& tunnel : activeTunnels) {
        // Routes carried by the tunnel itself come first; the stored profile is read only when
        // they are absent, and a tunnel with neither is skipped.
        const std::optional<TunnelRoutes> stored = tunnel.routes ? std::nullopt : storedRoutesOf(tunnel);
        const TunnelRoutes* tunnelRoutes = tunnel.routes ? &*tunnel.routes : stored ? &*stored : nullptr;
        if (!tunnelRoutes) continue;
        // The first conflicting tunnel is reported, so the order of activeTunnels decides which
        // name comes back.
        if (fullTunnel || tunnelRoutes->routesDefault() || networks.overlaps(tunnelRoutes->networks()))
            return tunnel.name;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigManager::findLocalLanConflict(const std::string& user, const std::string& profile,
                                                               const std::vector<std::string>& remoteLanCidrs) {
    std::lock_guard lock(mutex_);
    // Without local networks there is nothing to clash with, and the profile is never read.
    const auto localNetworks = TrustedNetworkDetector::localLanCidrs();
    if (localNetworks.empty()) return std::nullopt;
    const auto path = storedPath(user, profile);
    if (!path) return std::nullopt;
    auto routed = readAllowedIps(*path);
    std::erase_if(routed, isDefaultRouteItem);
    // Networks the remote side declares are checked alongside the profile's own routes.
    routed.insert(routed.end(), remoteLanCidrs.begin(), remoteLanCidrs.end());
    const auto addresses = readAddress(*path);
    // For each local network, routes are tried before addresses, so a network that matches both
    // gets the route message.
    for (const auto& local : localNetworks) {
        for (const auto& route : routed)
            if (overlapsAsNetworks(local, route))
                return "Your local network (" + local + ") overlaps with a network routed through this VPN (" + route +
                       "). Connecting would make local devices unreachable or misroute traffic meant for the remote "
                       "network. Contact your administrator or change your local network before connecting.";
        for (const auto& address : addresses)
            if (overlapsAsNetworks(local, address))
                return "Your local network (" + local + ") overlaps with the VPN address assigned to this device (" +
                       address +
                       "). Connecting would make this device unreachable on your local network. Contact your "
                       "administrator before connecting.";
    }
    return std::nullopt;
}

} // namespace tessaron
