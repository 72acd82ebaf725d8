#pragma once
#include "ipc/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// Looks a host name up and gives its address (IPv4 in dotted-quad form, or
// IPv6 text), or none. Injected so that tests never query a real resolver.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;

// The system resolver: getaddrinfo for IPv4 datagram (UDP) addresses.
std::optional<std::string> systemHostResolver(const std::string& host);

bool isIpAddress(const std::string& text);
// An IPv6 literal with a zone ("fe80::1%eth0"): the zone an interface name or
// index, as the resolver takes a link-local server.
bool isScopedIpv6Address(std::string_view text);

// The parsed form of a stored profile: an [Interface] section and its peers.
struct WireGuardConfig {
    struct Peer {
        std::string publicKey;
        std::optional<std::string> presharedKey;
        std::optional<std::string> endpoint;
        std::vector<std::string> allowedIps;
        std::optional<int64_t> persistentKeepalive;
    };

    class ParseError : public Error {
    public:
        enum class Kind { badKey, noPrivateKey, noPeers };
        static ParseError badKey(const std::string& keyText);
        static ParseError noPrivateKey();
        static ParseError noPeers();
        Kind kind() const { return kind_; }

    private:
        ParseError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    std::string privateKey;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::optional<int64_t> mtu;
    std::optional<int64_t> listenPort;
    std::vector<Peer> peers;

    // Never reports a malformed line: only a missing private key, then
    // missing peers. Lines are cut as profileLines cuts them.
    static WireGuardConfig parse(const std::string& text);

    std::vector<std::string> nameservers() const;    // dns items that are IP literals, IPv6 ones with a zone too
    std::vector<std::string> searchDomains() const;  // the others

    // The UAPI "set" text, ending in the empty line. Endpoint host names are
    // looked up with resolver; when resolvedEndpoints is given it receives
    // each peer's endpoint as written into the text (none without endpoint).
    std::string uapiSetRequest(const HostResolver& resolver = systemHostResolver,
                               std::vector<std::optional<std::string>>* resolvedEndpoints = nullptr) const;
    // The host names the set request looks up, each once, in the peers' order.
    std::vector<std::string> endpointNames() const;
};

// Calls visit with each directive of a profile as the parser reads it, each
// line without its comment: the current section and the key, both
// lower-cased, and the value, trimmed of blanks; at each section line, with
// that section and an empty key and value.
using DirectiveVisitor = std::function<void(std::string_view section, std::string_view key, std::string_view value)>;
void forEachProfileDirective(const std::string& text, const DirectiveVisitor& visit);

// A list value's items (Address, AllowedIPs, DNS), trimmed, as parsed.
std::vector<std::string> profileListItems(std::string_view value);
// An Address or DNS value's items: its list items, each cut further at
// spaces and tabs, as wg-quick reads them.
std::vector<std::string> profileSpacedItems(std::string_view value);
// A number value as parsed (an optional sign, then decimal digits), or none.
std::optional<int64_t> profileNumber(std::string_view value);
// Standard Base64 of exactly 32 bytes: what the set request can carry.
bool isWireGuardKey(const std::string& text);
// Such a key as the set request carries it (64 lower-case hex digits): two
// texts are one key exactly when these are equal.
std::optional<std::string> wireGuardKeyHex(const std::string& text);

// The host of an endpoint text: the first non-empty piece between ":".
// "[fd00::1]:51820" gives "[fd00".
std::optional<std::string> endpointHostOf(const std::optional<std::string>& endpoint);

} // namespace tessaron
