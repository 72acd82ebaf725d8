/*
 * Parses WireGuard profile text into interface settings and a list of peers, and turns these into
 * a wireguard-go set request. forEachProfileDirective hands parse one trimmed, comment-free
 * directive at a time, with its section and key lower-cased, and the number and list helpers
 * convert the values. uapiSetRequest converts Base64 keys to hex, gives bare allowed IPs a host
 * prefix and resolves endpoint host names through the caller's resolver. endpointNames runs that
 * same endpoint step with a recording resolver, so the names can be looked up beforehand.
 */
#include "tunnel/WireGuardConfig.h"

#include "ipc/UnicodeText.h"
#include "tunnel/ProfileText.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace tessaron {

namespace {

// Length of the space separator or tab that ends at s.end(), 0 if none.
size_t trailingBlank(std::string_view s) {
    // Looks only at the end of s. Besides ASCII space and tab, it knows a fixed set of two- and
    // three-byte blank sequences; the E2 80 test covers the three-byte sequences whose last byte
    // lies in 0x80..0x8A.
    if (s.empty()) return 0;
    if (s.back() == ' ' || s.back() == '\t') return 1;
    auto endsWith = [&](std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; };
    if (endsWith("\xC2\xA0") ) return 2;
    if (endsWith("\xE1\x9A\x80") || endsWith("\xE2\x80\xAF") || endsWith("\xE2\x81\x9F") || endsWith("\xE3\x80\x80")) return 3;
    if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80") {
        auto last = static_cast<unsigned char>(s.back());
        if (last >= 0x80 && last <= 0x8A) return 3;
    }
    return 0;
}

// The mirror of trailingBlank at the start of s, with the same sequences.
size_t leadingBlank(std::string_view s) {
    if (s.empty()) return 0;
    if (s[0] == ' ' || s[0] == '\t') return 1;
    for (std::string_view sep : {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (s.substr(0, sep.size()) == sep) return sep.size();
    if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80") {
        auto third = static_cast<unsigned char>(s[2]);
        if (third >= 0x80 && third <= 0x8A) return 3;
    }
    return 0;
}

std::string_view trimBlanks(std::string_view s) {
    while (size_t n = leadingBlank(s)) s.remove_prefix(n);
    while (size_t n = trailingBlank(s)) s.remove_suffix(n);
    return s;
}

} // namespace

// Parses an unsigned magnitude and applies the sign afterwards, so "-9223372036854775808" gives
// INT64_MIN while "9223372036854775808" gives none. A bare sign, a second sign, trailing text such
// as "12abc" or a magnitude past uint64 also give none.
std::optional<int64_t> profileNumber(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr uint64_t limit = uint64_t(INT64_MAX);
    if (negative) {
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return int64_t(magnitude);
}

std::vector<std::string> profileListItems(std::string_view value) {
    std::vector<std::string> items;
    size_t start = 0;
    // The loop runs while start <= size, so the segment after the last comma is read too. Empty
    // segments are dropped before trimming: "a,,b" gives "a" and "b", and "a , b " gives "a" and
    // "b".
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        if (end > start) items.emplace_back(trimBlanks(value.substr(start, end - start)));
        start = end + 1;
    }
    return items;
}

std::vector<std::string> profileSpacedItems(std::string_view value) {
    std::vector<std::string> items;
    for (const std::string& item : profileListItems(value)) {
        size_t start = 0;
        while (start < item.size()) {
            size_t end = item.find_first_of(" \t", start);
            if (end == std::string::npos) end = item.size();
            if (end > start) items.push_back(item.substr(start, end - start));
            start = end + 1;
        }
    }
    return items;
}

namespace {

void appendItems(std::vector<std::string>& list, std::vector<std::string> items) {
    for (std::string& item : items) list.push_back(std::move(item));
}

// The standard alphabet only; '=', '-' and '_' all give -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard padded Base64 of exactly 32 bytes to 64 lower-case hex digits.
std::string base64ToHex(const std::string& key) {
    // A 32-byte key is 44 characters with one '='. Stripping up to two trailing '=' leaves 43
    // characters, or 258 bits, which yield 32 bytes and 2 unused bits.
    if (key.size() % 4 != 0 || key.empty()) throw WireGuardConfig::ParseError::badKey(key);
    size_t pad = 0;
    while (pad < 2 && pad < key.size() && key[key.size() - 1 - pad] == '=') ++pad;
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < key.size() - pad; ++i) {
        int v = base64Value(key[i]);
        if (v < 0) throw WireGuardConfig::ParseError::badKey(key);
        // acc is unsigned, so older bits fall off the top; only the lowest bits+8 bits are ever
        // read.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Any other byte count is refused, such as the 48 bytes of a 64-character text; an '=' inside
    // the text has already been refused by base64Value.
    if (bytes.size() != 32) throw WireGuardConfig::ParseError::badKey(key);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

} // namespace

// True exactly when base64ToHex accepts the text.
bool isWireGuardKey(const std::string& text) { return wireGuardKeyHex(text).has_value(); }

// Turns the throwing conversion into none, for callers that only test or convert a key.
std::optional<std::string> wireGuardKeyHex(const std::string& text) {
    try {
        return base64ToHex(text);
    } catch (const WireGuardConfig::ParseError&) {
        return std::nullopt;
    }
}

namespace {

// wireguard-go takes an allowed IP only with its prefix; an address written
// without one is the one host, as WireGuard's own tools read it.
std::string allowedIpWithPrefix(const std::string& item) {
    if (item.find('/') != std::string::npos) return item;
    unsigned char address[16];
    if (::inet_pton(AF_INET, item.c_str(), address) == 1) return item + "/32";
    if (::inet_pton(AF_INET6, item.c_str(), address) == 1) return item + "/128";
    return item;
}

// An IPv6 address with its zone ("fe80::1%eth0"), as wireguard-go takes it.
bool isZonedIpv6Address(const std::string& text) {
    // The zone after '%' must not be empty, and only the part before it is parsed as an address.
    const auto percent = text.find('%');
    if (percent == std::string::npos || percent + 1 == text.size()) return false;
    unsigned char address[16];
    return ::inet_pton(AF_INET6, text.substr(0, percent).c_str(), address) == 1;
}

std::string resolveEndpointHost(const std::string& endpoint, const HostResolver& resolver) {
    // The last colon separates the port, so "[fd00::1]:51820" splits into "[fd00::1]" and "51820".
    // Without a colon, the endpoint is returned unchanged.
    auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return endpoint;
    const std::string host = endpoint.substr(0, colon);
    // A literal address is kept without asking the resolver. This also keeps an unbracketed form
    // such as "fd00::1:51820", whose part before the last colon is itself an address.
    if (isIpAddress(host)) return endpoint;
    // An IPv6 address is written in brackets ahead of the port.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner = host.substr(1, host.size() - 2);
        if (isIpAddress(inner) || isZonedIpv6Address(inner)) return endpoint;
    }
    auto address = resolver ? resolver(host) : std::nullopt;
    if (!address) return endpoint;
    const std::string port = endpoint.substr(colon + 1);
    return address->find(':') == std::string::npos ? *address + ":" + port : "[" + *address + "]:" + port;
}

} // namespace

// The message gives the key's length in characters, never its text.
WireGuardConfig::ParseError WireGuardConfig::ParseError::badKey(const std::string& keyText) {
    return ParseError(Kind::badKey,
                      "not a valid base64 WireGuard key: <redacted len=" + std::to_string(characterCount(keyText)) + ">");
}
WireGuardConfig::ParseError WireGuardConfig::ParseError::noPrivateKey() {
    return ParseError(Kind::noPrivateKey, "config has no [Interface] PrivateKey");
}
WireGuardConfig::ParseError WireGuardConfig::ParseError::noPeers() {
    return ParseError(Kind::noPeers, "config has no [Peer] section");
}

// Asks only for IPv4 UDP addresses and takes the first answer. Any lookup error gives none, and
// after a successful lookup the list is always freed.
std::optional<std::string> systemHostResolver(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return std::nullopt;
    std::optional<std::string> address;
    if (result && result->ai_addr && result->ai_addr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
    }
    ::freeaddrinfo(result);
    return address;
}

// Plain literals only: a zone suffix such as "%eth0" makes both parses fail.
bool isIpAddress(const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// "fe80::1%eth0" passes. "fe80::1%", a zone of 16 or more bytes, and a zone holding a slash or a
// space do not.
bool isScopedIpv6Address(std::string_view text) {
    const size_t percent = text.find('%');
    if (percent == std::string_view::npos) return false;
    // What Linux takes as an interface name (fewer than 16 bytes), in the
    // letters an interface name holds in practice.
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.size() >= 16) return false;
    for (const char c : zone)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_' &&
            c != '.')
            return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text.substr(0, percent)).c_str(), &address) == 1;
}

std::optional<std::string> endpointHostOf(const std::optional<std::string>& endpoint) {
    if (!endpoint) return std::nullopt;
    size_t start = 0;
    while (start < endpoint->size()) {
        size_t end = endpoint->find(':', start);
        if (end == std::string::npos) end = endpoint->size();
        if (end > start) return endpoint->substr(start, end - start);
        start = end + 1;
    }
    return std::nullopt;
}

// Each section header is reported with an empty key and value before its directives, so the
// visitor can open a new block there. Directives before any header arrive with an empty section,
// and lines without '=' are skipped.
void forEachProfileDirective(const std::string& text, const DirectiveVisitor& visit) {
    std::string section;
    for (const std::string_view raw : profileLines(text)) {
        const std::string_view line = trimBlanks(withoutComment(raw));
        if (line.empty()) continue;
        if (line[0] == '[') {
            // The whole header is lower-cased together with its brackets: "[Peer]" becomes
            // "[peer]".
            section = lowercased(line);
            visit(section, {}, {});
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Lower-cased exactly as the validation does, so that every directive
        // it lets through (a Kelvin sign for "k" included) is recognised here.
        const std::string key = lowercased(trimBlanks(line.substr(0, eq)));
        visit(section, key, trimBlanks(line.substr(eq + 1)));
    }
}

WireGuardConfig WireGuardConfig::parse(const std::string& text) {
    WireGuardConfig cfg;
    bool privateKeySet = false;
    std::optional<Peer> peer;
    // The comparisons below rely on section and key having already been lower-cased by
    // forEachProfileDirective.
    forEachProfileDirective(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        // A "[peer]" header closes the peer before it and opens a fresh one, so peer is always set
        // when a [peer] directive arrives and the dereferences below hold. Other headers only
        // change the section, so repeated [Interface] blocks merge.
        if (key.empty()) {
            if (section == "[peer]") {
                if (peer) cfg.peers.push_back(std::move(*peer));
                peer = Peer{};
            }
            return;
        }
        if (section == "[interface]") {
            if (key == "privatekey") {
                // A later PrivateKey replaces an earlier one. An empty value still counts as set
                // and is refused later by base64ToHex.
                cfg.privateKey = std::string(value);
                privateKeySet = true;
            } else if (key == "address") {
                // Address and DNS items accumulate across lines, while MTU and ListenPort keep the
                // last value, with an unparsable value stored as none.
                appendItems(cfg.addresses, profileSpacedItems(value));
            } else if (key == "dns") {
                appendItems(cfg.dns, profileSpacedItems(value));
            } else if (key == "mtu") {
                cfg.mtu = profileNumber(value);
            } else if (key == "listenport") {
                cfg.listenPort = profileNumber(value);
            }
        } else if (section == "[peer]") {
            if (key == "publickey") {
                peer->publicKey = std::string(value);
            } else if (key == "presharedkey") {
                peer->presharedKey = std::string(value);
            } else if (key == "endpoint") {
                peer->endpoint = std::string(value);
            } else if (key == "allowedips") {
                appendItems(peer->allowedIps, profileListItems(value));
            } else if (key == "persistentkeepalive") {
                peer->persistentKeepalive = profileNumber(value);
            }
        }
    });
    // The last peer has no following header to close it.
    if (peer) cfg.peers.push_back(std::move(*peer));
    // Checked only after every line has been read, so the key may appear anywhere in the text.
    if (!privateKeySet) throw ParseError::noPrivateKey();
    if (cfg.peers.empty()) throw ParseError::noPeers();
    return cfg;
}

// nameservers and searchDomains split dns in two: literal or scoped addresses go here, and
// anything else, such as "corp.test", becomes a search domain.
std::vector<std::string> WireGuardConfig::nameservers() const {
    std::vector<std::string> out;
    for (const auto& item : dns)
        if (isIpAddress(item) || isScopedIpv6Address(item)) out.push_back(item);
    return out;
}

std::vector<std::string> WireGuardConfig::searchDomains() const {
    std::vector<std::string> out;
    for (const auto& item : dns)
        if (!isIpAddress(item) && !isScopedIpv6Address(item)) out.push_back(item);
    return out;
}

std::string WireGuardConfig::uapiSetRequest(const HostResolver& resolver,
                                            std::vector<std::optional<std::string>>* resolvedEndpoints) const {
    std::vector<std::string> lines;
    std::vector<std::optional<std::string>> endpoints;
    // Keys may throw ParseError::badKey while the lines are built, before anything is sent.
    // replace_peers and replace_allowed_ips make wireguard-go replace its current peers and each
    // peer's allowed IPs rather than add to them.
    lines.push_back("set=1");
    lines.push_back("private_key=" + base64ToHex(privateKey));
    if (listenPort) lines.push_back("listen_port=" + std::to_string(*listenPort));
    lines.push_back("replace_peers=true");
    for (const auto& p : peers) {
        lines.push_back("public_key=" + base64ToHex(p.publicKey));
        // An empty PresharedKey is treated as none.
        if (p.presharedKey && !p.presharedKey->empty()) lines.push_back("preshared_key=" + base64ToHex(*p.presharedKey));
        std::optional<std::string> endpoint;
        if (p.endpoint) {
            endpoint = resolveEndpointHost(*p.endpoint, resolver);
            lines.push_back("endpoint=" + *endpoint);
        }
        // One entry per peer, in order, with none where the peer has no endpoint, so
        // resolvedEndpoints lines up with peers.
        endpoints.push_back(endpoint);
        if (p.persistentKeepalive)
            lines.push_back("persistent_keepalive_interval=" + std::to_string(*p.persistentKeepalive));
        lines.push_back("replace_allowed_ips=true");
        for (const auto& ip : p.allowedIps) lines.push_back("allowed_ip=" + allowedIpWithPrefix(ip));
    }
    // The two empty lines make the joined text end in "\n\n", the blank line that closes a
    // request.
    lines.emplace_back();
    lines.emplace_back();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    // Filled only when every key converts, because a bad key throws before this point.
    if (resolvedEndpoints) *resolvedEndpoints = std::move(endpoints);
    return text;
}

std::vector<std::string> WireGuardConfig::endpointNames() const {
    // Asked of the very step that writes the set request, so that the names
    // looked up beforehand are exactly those it will want.
    std::vector<std::string> names;
    // The recorder never resolves, so nothing is looked up and each endpoint stays as written.
    // Each name is kept once, in first-seen order, and literal addresses never reach the recorder.
    const HostResolver note = [&names](const std::string& host) -> std::optional<std::string> {
        if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
        return std::nullopt;
    };
    for (const auto& p : peers)
        if (p.endpoint) resolveEndpointHost(*p.endpoint, note);
    return names;
}

} // namespace tessaron
