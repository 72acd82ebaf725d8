/*
 * Decides whether the machine sits in a trusted network and derives its local networks. The inputs
 * are the machine's IPv4 addresses, leaving out loopback and tunnel interfaces, and the system's
 * primary DNS server. isInTrustedNetwork reads that state once and hands it to anyNetworkMatches,
 * which compares plain values. Dotted quads go through ipv4ToUInt32 and back through uint32ToIPv4,
 * and subnet texts through parseCidrV4 and prefixMask.
 */
#include "tunnel/TrustedNetworkDetector.h"

#include "platform/InterfaceAddresses.h"
#include "platform/PrimaryDns.h"
#include "tunnel/CidrV4.h"

#include <bit>
#include <charconv>

namespace tessaron {

namespace {

// The interface addresses that describe the network the machine sits on:
// loopback and the tunnels' own interfaces never count.
std::vector<platform::InterfaceAddress> consideredAddresses() {
    std::vector<platform::InterfaceAddress> out;
    for (auto& entry : platform::ipv4InterfaceAddresses()) {
        // A prefix match, so every tunnel interface is left out whatever follows the prefix.
        if (entry.interfaceName == platform::loopbackInterfaceName() ||
            entry.interfaceName.starts_with(platform::tunnelInterfacePrefix))
            continue;
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace

std::optional<uint32_t> ipv4ToUInt32(std::string_view text) {
    uint32_t value = 0;
    int pieces = 0;
    size_t start = 0;
    // Using <= reads the piece after the last dot too, since start may equal the size there.
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // A fifth piece is refused before parsing, so no earlier octet is shifted out of value.
        if (++pieces > 4) return std::nullopt;
        unsigned octet = 0;
        auto [last, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), octet);
        // from_chars must consume the whole piece, so "1a" fails. Values over 255, or too large
        // for unsigned, fail as well.
        if (ec != std::errc() || last != piece.data() + piece.size() || octet > 255) return std::nullopt;
        value = value << 8 | octet;
    }
    if (pieces != 4) return std::nullopt;
    return value;
}

std::string uint32ToIPv4(uint32_t value) {
    // The top octet needs no mask, because shifting a 32-bit value right by 24 leaves only eight
    // bits.
    return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 0xFF) + "." +
           std::to_string(value >> 8 & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::vector<std::string> TrustedNetworkDetector::localIPv4Addresses() {
    std::vector<std::string> out;
    for (auto& entry : consideredAddresses()) out.push_back(std::move(entry.address));
    return out;
}

std::optional<std::string> TrustedNetworkDetector::primaryDnsServer(const std::vector<std::string>& resolverFiles) {
    return platform::primaryDnsServer(resolverFiles);
}

bool TrustedNetworkDetector::isInTrustedNetwork(const std::vector<TrustedNetwork>& networks,
                                                const std::vector<std::string>& resolverFiles) {
    // An empty list answers false without reading any system state.
    if (networks.empty()) return false;
    return anyNetworkMatches(networks, localIPv4Addresses(), primaryDnsServer(resolverFiles));
}

bool TrustedNetworkDetector::anyNetworkMatches(const std::vector<TrustedNetwork>& networks,
                                               const std::vector<std::string>& localAddresses,
                                               const std::optional<std::string>& primaryDns) {
    for (const TrustedNetwork& network : networks) {
        // A missing or unparsable subnet only skips that network; later networks are still tried.
        if (network.subnet.empty()) continue;
        const std::optional<CidrV4> subnet = parseCidrV4(network.subnet);
        if (!subnet) continue;
        const uint32_t mask = prefixMask(subnet->prefix);
        for (const std::string& text : localAddresses) {
            const std::optional<uint32_t> address = ipv4ToUInt32(text);
            if (!address || (*address & mask) != (subnet->net & mask)) continue;
            if (!network.primaryDns) return true;
            // When the network names a DNS server, an unknown system server never matches, and the
            // next address or network is tried instead.
            if (primaryDns && *network.primaryDns == *primaryDns) return true;
        }
    }
    return false;
}

std::vector<std::string> TrustedNetworkDetector::localLanCidrs() {
    std::vector<std::string> out;
    for (const auto& entry : consideredAddresses()) {
        const auto address = ipv4ToUInt32(entry.address);
        // An entry without a netmask, or with an unreadable one, yields no network.
        const auto mask = entry.netmask ? ipv4ToUInt32(*entry.netmask) : std::nullopt;
        if (!address || !mask) continue;
        out.push_back(uint32ToIPv4(*address & *mask) + "/" + std::to_string(std::popcount(*mask)));
    }
    return out;
}

} // namespace tessaron
