#include "tunnel/NetworkConfiguration.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

void addRoutes(std::vector<Setting>& settings, const WireGuardConfig& cfg,
               const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    for (size_t i = 0; i < cfg.peers.size(); ++i) {
        const auto& peer = cfg.peers[i];
        const auto& endpoint = i < resolvedEndpoints.size() ? resolvedEndpoints[i] : peer.endpoint;
        for (const auto& text : peer.allowedIps) {
            auto item = acceptedIpItem(text);
            if (!item) continue;
            // Any default route is covered by two more specific halves, so the
            // system's own default route stays in place.
            if (item->prefix == 0 && !item->v6) {
                settings.push_back({Setting::Kind::route, halfV4Low()});
                settings.push_back({Setting::Kind::route, halfV4High()});
                auto host = endpointHostOf(endpoint);
                if (host && isIpv4Literal(*host))
                    settings.push_back({Setting::Kind::hostRoute, platform::IpItem{*host, *host, 32, false}});
            } else if (item->prefix == 0) {
                settings.push_back({Setting::Kind::route, halfV6Low()});
                settings.push_back({Setting::Kind::route, halfV6High()});
            } else {
                settings.push_back({Setting::Kind::route, *item});
            }
        }
    }
}

// Addresses, MTU, link up, then the peers' routes, in that order.
std::vector<Setting> interfaceSettings(const WireGuardConfig& cfg,
                                       const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    std::vector<Setting> settings;
    for (const auto& text : cfg.addresses)
        if (auto item = acceptedIpItem(text)) settings.push_back({Setting::Kind::address, *item});
    if (cfg.mtu) settings.push_back({Setting::Kind::mtu, {}, static_cast<long long>(*cfg.mtu)});
    settings.push_back({Setting::Kind::up, {}, 0});
    addRoutes(settings, cfg, resolvedEndpoints);
    return settings;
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

void setDns(platform::NetworkConfigurator& net, const std::string& iface, const std::vector<std::string>& servers,
            const std::vector<std::string>& searchDomains) {
    if (servers.empty()) return;
    std::vector<std::string> domains;
    for (const auto& d : searchDomains) {
        if (!d.empty() && !holdsBlankOrControl(d)) domains.push_back(d);
    }
    net.setDns(iface, servers, domains);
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

void configureNetwork(platform::NetworkConfigurator& net, const std::string& iface, const WireGuardConfig& cfg,
                      const std::vector<std::optional<std::string>>& resolvedEndpoints) {
    net.configureInterface(iface, interfaceSettings(cfg, resolvedEndpoints));
    setDns(net, iface, cfg.nameservers(), cfg.searchDomains());
}

void teardownNetwork(platform::NetworkConfigurator& net, const std::string& iface) { net.removeDns(iface); }

} // namespace tessaron
