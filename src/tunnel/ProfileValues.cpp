#include "tunnel/ProfileValues.h"

#include "base/Log.h"
#include "ipc/UnicodeText.h"
#include "tunnel/NetworkConfiguration.h"
#include "tunnel/WireGuardConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <string_view>
#include <vector>

namespace tessaron {

namespace {

constexpr int64_t maxPort = 65535;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool numberWithin(std::string_view value, int64_t low, int64_t high) {
    const std::optional<int64_t> n = profileNumber(value);
    return n && *n >= low && *n <= high;
}

// wireguard-go reads a port as decimal digits without a sign.
bool isPort(std::string_view port) {
    if (port.empty()) return false;
    int64_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > maxPort) return false;
    }
    return true;
}

// What the resolver is asked for: labels of letters, digits, "-" and "_",
// none beginning or ending with "-" (which would also read as an option).
bool isHostName(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    for (size_t start = 0;;) {
        size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!isAsciiAlnum(c) && c != '-' && c != '_') return false;
        if (end == host.size()) return true;
        start = end + 1;
    }
}

// A DNS item is a server's address or a search domain; digits and dots
// alone that make no IPv4 address are neither.
bool isDnsItem(const std::string& item) {
    if (isIpAddress(item) || isScopedIpv6Address(item)) return true;
    if (item.find_first_not_of("0123456789.") == std::string::npos) return false;
    return isHostName(item);
}

// The first list item of which a piece is no DNS item, whole.
std::optional<std::string> invalidDnsItem(std::string_view value) {
    for (const std::string& item : profileListItems(value))
        for (const std::string& piece : profileSpacedItems(item))
            if (!isDnsItem(piece)) return item;
    return std::nullopt;
}

// "[address]" or "[address%zone]" as wireguard-go takes an IPv6 endpoint.
bool isBracketedIpv6(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    if (const size_t percent = inner.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = inner.substr(percent + 1);
        if (zone.empty()) return false;
        for (const char c : zone)
            if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
        inner = inner.substr(0, percent);
    }
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(inner).c_str(), &address) == 1;
}

// Host and port; the host an IPv4 literal, a bracketed IPv6 literal or a
// name that is looked up at connect.
bool isEndpoint(std::string_view value) {
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || !isPort(value.substr(colon + 1))) return false;
    const std::string_view host = value.substr(0, colon);
    if (host.starts_with('[')) return isBracketedIpv6(host);
    if (host.find(':') != std::string_view::npos) return false;
    return isIpv4Literal(std::string(host)) || isHostName(host);
}

// Every item is an address or network as ip is given it; an allowed IP
// without a prefix is the one host, as WireGuard's own tools read it.
std::optional<std::string> invalidItem(std::string_view value) {
    for (const std::string& item : profileListItems(value))
        if (!acceptedIpItem(item)) return item;
    return std::nullopt;
}

// An Address value's items are parted by blanks too; the refusal quotes the
// whole list item that holds the piece.
std::optional<std::string> invalidAddressItem(std::string_view value) {
    for (const std::string& item : profileListItems(value))
        for (const std::string& piece : profileSpacedItems(item))
            if (!acceptedIpItem(piece)) return item;
    return std::nullopt;
}

// The refusal for a value; a secret key is shown by its length alone.
std::string refusal(std::string_view key, std::string_view value) {
    return "Invalid value for " + std::string(key) + ": " + quotedForLog(value);
}
std::string secretRefusal(std::string_view key, std::string_view value) {
    return "Invalid value for " + std::string(key) + ": <redacted len=" + std::to_string(characterCount(value)) + ">";
}

std::optional<std::string> invalidInterfaceValue(std::string_view key, std::string_view value) {
    if (key == "privatekey") {
        if (!isWireGuardKey(std::string(value))) return secretRefusal("PrivateKey", value);
    } else if (key == "address") {
        if (const auto item = invalidAddressItem(value)) return refusal("Address", *item);
    } else if (key == "dns") {
        if (const auto item = invalidDnsItem(value)) return refusal("DNS", *item);
    } else if (key == "mtu") {
        // The least and the most a Linux tunnel device takes.
        if (!numberWithin(value, 68, 65535)) return refusal("MTU", value);
    } else if (key == "listenport") {
        if (!numberWithin(value, 0, maxPort)) return refusal("ListenPort", value);
    }
    return std::nullopt;
}

std::optional<std::string> invalidPeerValue(std::string_view key, std::string_view value) {
    if (key == "publickey") {
        if (!isWireGuardKey(std::string(value))) return refusal("PublicKey", value);
    } else if (key == "presharedkey") {
        // An empty one is no preshared key.
        if (!value.empty() && !isWireGuardKey(std::string(value))) return secretRefusal("PresharedKey", value);
    } else if (key == "endpoint") {
        if (!isEndpoint(value)) return refusal("Endpoint", value);
    } else if (key == "allowedips") {
        if (const auto item = invalidItem(value)) return refusal("AllowedIPs", *item);
    } else if (key == "persistentkeepalive") {
        // "off" is what WireGuard's own tools write for none.
        if (lowercased(value) != "off" && !numberWithin(value, 0, 65535)) return refusal("PersistentKeepalive", value);
    }
    return std::nullopt;
}

// The directives of each section, by their lower-cased key and as the
// profile writes them.
const std::map<std::string, std::string, std::less<>>& interfaceKeys() {
    static const std::map<std::string, std::string, std::less<>> keys{
        {"privatekey", "PrivateKey"}, {"address", "Address"},       {"dns", "DNS"},
        {"mtu", "MTU"},               {"listenport", "ListenPort"}, {"fwmark", "FwMark"},
    };
    return keys;
}
const std::map<std::string, std::string, std::less<>>& peerKeys() {
    static const std::map<std::string, std::string, std::less<>> keys{
        {"publickey", "PublicKey"},   {"presharedkey", "PresharedKey"}, {"endpoint", "Endpoint"},
        {"allowedips", "AllowedIPs"}, {"persistentkeepalive", "PersistentKeepalive"},
    };
    return keys;
}

// wg-quick hands every line it does not read itself to wg, which refuses a
// key of the other section: here it would be passed over without a word.
std::optional<std::string> misplacedKey(std::string_view section, std::string_view key) {
    if (section == "[interface]") {
        if (const auto it = peerKeys().find(key); it != peerKeys().end())
            return it->second + " is a [Peer] setting: in [Interface] it has no effect";
    } else if (section == "[peer]") {
        if (const auto it = interfaceKeys().find(key); it != interfaceKeys().end())
            return it->second + " is an [Interface] setting: in [Peer] it has no effect";
    }
    return std::nullopt;
}

// Below this the kernel takes IPv6 off an interface: its IPv6 addresses go
// and IPv6 routes through it are refused.
constexpr int64_t leastIpv6Mtu = 1280;

bool holdsIpv6(const std::vector<std::string>& items) {
    for (const std::string& item : items)
        if (const auto ip = acceptedIpItem(item); ip && ip->v6) return true;
    return false;
}

// The device holds one peer per key, with the allowed IPs of the last
// section naming it: a profile that names one twice cannot be routed as it
// reads. Sections are named by their position, never by the key.
std::optional<std::string> duplicatePeer(const std::vector<std::optional<std::string>>& keys) {
    std::map<std::string, size_t> firstWith;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i]) continue;
        const auto [earlier, added] = firstWith.emplace(*keys[i], i);
        if (!added)
            return "Duplicate peer: [Peer] " + std::to_string(i + 1) + " has the same PublicKey as [Peer] " +
                   std::to_string(earlier->second + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> invalidProfileValue(const std::string& text) {
    std::optional<std::string> first;
    // Each [Peer] section's key as the parser ends up with it: its last PublicKey line.
    std::vector<std::optional<std::string>> sectionKeys;
    // The MTU the parser ends up with, and whether there is IPv6 to carry.
    std::optional<std::string> mtu;
    bool ipv6 = false;
    forEachProfileDirective(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (key.empty()) {
            if (section == "[peer]") sectionKeys.emplace_back();
            return;
        }
        if (section == "[peer]" && key == "publickey") sectionKeys.back() = wireGuardKeyHex(std::string(value));
        if (section == "[interface]" && key == "mtu") mtu = std::string(value);
        if ((section == "[interface]" && key == "address") || (section == "[peer]" && key == "allowedips"))
            ipv6 = ipv6 || holdsIpv6(key == "address" ? profileSpacedItems(value) : profileListItems(value));
        if (first) return;
        first = misplacedKey(section, key);
        if (first) return;
        if (section == "[interface]")
            first = invalidInterfaceValue(key, value);
        else if (section == "[peer]")
            first = invalidPeerValue(key, value);
    });
    if (first) return first;
    if (const auto least = mtu ? profileNumber(*mtu) : std::nullopt; least && *least < leastIpv6Mtu && ipv6)
        return refusal("MTU", *mtu) + ": IPv6 needs at least " + std::to_string(leastIpv6Mtu);
    return duplicatePeer(sectionKeys);
}

} // namespace tessaron
