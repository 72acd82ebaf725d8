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
    if (isIpAddress(item)) return true;
    if (item.find_first_not_of("0123456789.") == std::string::npos) return false;
    return isHostName(item);
}

// The first list item of which a piece is no DNS item, whole.
std::optional<std::string> invalidDnsItem(std::string_view value) {
    for (const std::string& item : profileListItems(value))
        for (const std::string& piece : profileDnsItems(item))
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
        if (const auto item = invalidItem(value)) return refusal("Address", *item);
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
    std::vector<std::optional<std::string>> peerKeys;
    forEachProfileDirective(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (key.empty()) {
            if (section == "[peer]") peerKeys.emplace_back();
            return;
        }
        if (section == "[peer]" && key == "publickey") peerKeys.back() = wireGuardKeyHex(std::string(value));
        if (first) return;
        if (section == "[interface]")
            first = invalidInterfaceValue(key, value);
        else if (section == "[peer]")
            first = invalidPeerValue(key, value);
    });
    return first ? first : duplicatePeer(peerKeys);
}

} // namespace tessaron
