#include "tunnel/NetworkConfiguration.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

namespace tessaron {

namespace {

const platform::IpItem& halfV4Low() {
    static const platform::IpItem item{"0.0.0.0/1", "0.0.0.0", 1, false};
    return item;
}
const platform::IpItem& halfV4High() {
    static const platform::IpItem item{"128.0.0.0/1", "128.0.0.0", 1, false};
    return item;
}
const platform::IpItem& halfV6Low() {
    static const platform::IpItem item{"::/1", "::", 1, true};
    return item;
}
const platform::IpItem& halfV6High() {
    static const platform::IpItem item{"8000::/1", "8000::", 1, true};
    return item;
}

using Setting = platform::InterfaceSetting;

// An item's network: its address bytes and prefix length (the whole address
// without a prefix).
struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
};

Network networkOf(const platform::IpItem& item) {
    Network network;
    network.v6 = item.v6;
    ::inet_pton(item.v6 ? AF_INET6 : AF_INET, item.address.c_str(), network.bytes.data());
    network.prefix = item.prefix.value_or(item.v6 ? 128 : 32);
    return network;
}

// Whether every address of inner lies in outer.
bool covers(const Network& outer, const Network& inner) {
    if (outer.v6 != inner.v6 || outer.prefix > inner.prefix) return false;
    for (int bit = 0; bit < outer.prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((outer.bytes[bit / 8] & mask) != (inner.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

// The routes the kernel adds for the interface's own addresses: each
// address's prefix, except that an IPv4 address of one host or with
// prefix 0 brings none.
std::vector<Network> connectedNetworks(const WireGuardConfig& cfg) {
    std::vector<Network> networks;
    for (const auto& text : cfg.addresses) {
        const auto item = acceptedIpItem(text);
        if (!item) continue;
        Network network = networkOf(*item);
        if (!network.v6 && (network.prefix == 32 || network.prefix == 0)) continue;
        networks.push_back(network);
    }
    return networks;
}

// The endpoint's address as a host item, when it is an IP literal: "a.b.c.d:port"
// or "[v6]:port"; an IPv6 address with a zone is reached on its own link.
std::optional<platform::IpItem> endpointAddress(const std::optional<std::string>& endpoint) {
    if (!endpoint) return std::nullopt;
    std::string host;
    if (endpoint->starts_with('[')) {
        const size_t close = endpoint->find(']');
        if (close == std::string::npos) return std::nullopt;
        host = endpoint->substr(1, close - 1);
    } else {
        host = endpoint->substr(0, endpoint->rfind(':'));
    }
    auto item = acceptedIpItem(host);
    if (!item || item->prefix) return std::nullopt;
    item->prefix = item->v6 ? 128 : 32;
    return item;
}

// A network as the kernel keys its routes: family, prefix and the address
// with the bits beyond the prefix cleared.
std::tuple<bool, int, std::array<unsigned char, 16>> routeKey(const Network& network) {
    std::array<unsigned char, 16> masked{};
    for (int bit = 0; bit < network.prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        masked[bit / 8] |= static_cast<unsigned char>(network.bytes[bit / 8] & mask);
    }
    return {network.v6, network.prefix, masked};
}

void addRoutes(std::vector<Setting>& settings, const WireGuardConfig& cfg,
               const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    const std::vector<Network> connected = connectedNetworks(cfg);
    // The kernel refuses a route it holds already: an item that repeats one
    // (in another peer, or as a host written with its bits beyond the prefix)
    // is routed once, as wg-quick routes it.
    std::set<std::tuple<bool, int, std::array<unsigned char, 16>>> added;
    const auto add = [&](const platform::IpItem& item) {
        if (added.insert(routeKey(networkOf(item))).second) settings.push_back({Setting::Kind::route, item});
    };
    const auto alreadyRouted = [&](const platform::IpItem& item) {
        const Network network = networkOf(item);
        for (const auto& own : connected)
            if (covers(own, network)) return true;
        return false;
    };
    for (size_t i = 0; i < cfg.peers.size(); ++i) {
        const auto& peer = cfg.peers[i];
        const auto& endpoint = i < resolvedEndpoints.size() ? resolvedEndpoints[i] : peer.endpoint;
        for (const auto& text : peer.allowedIps) {
            auto item = acceptedIpItem(text);
            if (!item) continue;
            // Any default route is covered by two more specific halves, so the
            // system's own default route stays in place.
            // The endpoint of that family is pinned outside the tunnel, or the
            // tunnel's own packets would be routed back into it.
            if (item->prefix == 0) {
                add(item->v6 ? halfV6Low() : halfV4Low());
                add(item->v6 ? halfV6High() : halfV4High());
                const auto host = endpointAddress(endpoint);
                if (host && host->v6 == item->v6) settings.push_back({Setting::Kind::hostRoute, *host});
            } else if (!alreadyRouted(*item)) {
                add(*item);
            }
        }
    }
}

// wireguard-go's own MTU, and what WireGuard adds to each packet it carries
// over IPv6 (40 + 8 + 32), as wg-quick reckons it.
constexpr long long defaultMtu = 1420;
constexpr long long wireGuardOverhead = 80;

// Without an MTU in the profile, the packets the tunnel sends must fit the
// path toward its endpoints unfragmented: that path's MTU less the overhead,
// never more than wireguard-go's own.
std::optional<long long> mtuFor(platform::NetworkConfigurator& net, const WireGuardConfig& cfg,
                                const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    if (cfg.mtu) return static_cast<long long>(*cfg.mtu);
    std::vector<std::string> destinations;
    std::set<std::string> seen;
    for (size_t i = 0; i < cfg.peers.size(); ++i) {
        const auto host = endpointAddress(i < resolvedEndpoints.size() ? resolvedEndpoints[i] : cfg.peers[i].endpoint);
        if (host && seen.insert(host->address).second) destinations.push_back(host->address);
    }
    const auto path = net.pathMtu(destinations);
    if (!path) return std::nullopt;
    return std::min(defaultMtu, *path - wireGuardOverhead);
}

// Addresses, MTU, link up, then the peers' routes, in that order.
std::vector<Setting> interfaceSettings(platform::NetworkConfigurator& net, const WireGuardConfig& cfg,
                                       const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    std::vector<Setting> settings;
    for (const auto& text : cfg.addresses)
        if (auto item = acceptedIpItem(text)) settings.push_back({Setting::Kind::address, *item});
    if (const auto mtu = mtuFor(net, cfg, resolvedEndpoints)) settings.push_back({Setting::Kind::mtu, {}, *mtu});
    settings.push_back({Setting::Kind::up, {}, 0});
    addRoutes(settings, cfg, resolvedEndpoints);
    return settings;
}

// Below 1280 the kernel takes IPv6 off an interface: an IPv6 address given
// before the MTU goes without a word, one given after it and every IPv6
// route are refused. Known before anything is applied, whether the MTU is
// the profile's or the path's.
constexpr long long leastIpv6Mtu = 1280;

std::optional<std::string> ipv6LostToTheMtu(const std::vector<Setting>& settings) {
    const auto mtu = std::find_if(settings.begin(), settings.end(), [](const Setting& s) { return s.kind == Setting::Kind::mtu; });
    if (mtu == settings.end() || mtu->mtu >= leastIpv6Mtu) return std::nullopt;
    for (const Setting& s : settings)
        if ((s.kind == Setting::Kind::address || s.kind == Setting::Kind::route) && s.item.v6)
            return "its MTU " + std::to_string(mtu->mtu) + " leaves no IPv6 for its " +
                   (s.kind == Setting::Kind::address ? "address " : "route ") + s.item.text + " (IPv6 needs at least " +
                   std::to_string(leastIpv6Mtu) + ")";
    return std::nullopt;
}

// White space or a control or format character anywhere in the whole
// Unicode range; bytes that are no UTF-8 count as such too.
bool holdsBlankOrControl(const std::string& s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || u_isUWhiteSpace(c) || u_iscntrl(c)) return true;
    }
    return false;
}

} // namespace

bool isIpv4Literal(const std::string& text) {
    in_addr addr{};
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::optional<platform::IpItem> acceptedIpItem(const std::string& item) {
    platform::IpItem out;
    out.text = item;
    auto slash = item.find('/');
    out.address = item.substr(0, slash);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, out.address.c_str(), buf) == 1)
        out.v6 = false;
    else if (::inet_pton(AF_INET6, out.address.c_str(), buf) == 1)
        out.v6 = true;
    else
        return std::nullopt;
    if (slash != std::string::npos) {
        const std::string digits = item.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > (out.v6 ? 128 : 32)) return std::nullopt;
        out.prefix = value;
    }
    return out;
}

std::optional<std::string> configureNetwork(platform::NetworkConfigurator& net, const std::string& iface,
                                            const WireGuardConfig& cfg,
                                            const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    const std::vector<Setting> settings = interfaceSettings(net, cfg, resolvedEndpoints);
    if (const auto lost = ipv6LostToTheMtu(settings)) return lost;
    for (const size_t position : net.configureInterface(iface, settings)) {
        if (position >= settings.size()) continue;
        const Setting& refused = settings[position];
        if (refused.kind == Setting::Kind::address) return "the system refused its address " + refused.item.text;
        if (refused.kind == Setting::Kind::route) return "the system refused its route " + refused.item.text;
    }
    applyDns(net, iface, dnsOf(cfg));
    return std::nullopt;
}

TunnelDns dnsOf(const WireGuardConfig& cfg) {
    TunnelDns dns;
    dns.servers = cfg.nameservers();
    for (const auto& d : cfg.searchDomains())
        if (!d.empty() && !holdsBlankOrControl(d)) dns.searchDomains.push_back(d);
    return dns;
}

void applyDns(platform::NetworkConfigurator& net, const std::string& iface, const TunnelDns& dns) {
    if (!dns.servers.empty()) net.setDns(iface, dns.servers, dns.searchDomains);
}

void teardownNetwork(platform::NetworkConfigurator& net, const std::string& iface) { net.removeDns(iface); }

void teardownNetwork(platform::NetworkConfigurator& net, const std::string& iface, const TunnelDns& dns) {
    if (!dns.servers.empty()) net.removeDns(iface);
}

} // namespace tessaron
