#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/TrustedNetwork.h"

namespace tessaron {

// Reads the machine's own network state. Keeps no state; every query asks
// the system afresh, synchronously on the caller's thread.
struct TrustedNetworkDetector {
    // The numeric texts of the machine's IPv4 addresses, loopback and the
    // tunnels' own interfaces left out, in the system's order.
    static std::vector<std::string> localIPv4Addresses();

    // The first DNS server the system's resolver configuration names, read
    // from resolverFiles (the first of them that names one).
    static std::optional<std::string> primaryDnsServer(const std::vector<std::string>& resolverFiles);

    // Whether the machine sits in one of networks: one of its addresses lies
    // in the network's subnet and, when the network names a primary DNS
    // server, the system's is exactly that text. Addresses and DNS server
    // are read once per call.
    static bool isInTrustedNetwork(const std::vector<TrustedNetwork>& networks,
                                   const std::vector<std::string>& resolverFiles);
    // The same decision on state already read.
    static bool anyNetworkMatches(const std::vector<TrustedNetwork>& networks,
                                  const std::vector<std::string>& localAddresses,
                                  const std::optional<std::string>& primaryDns);

    // The local IPv4 networks, as network address "/" prefix length, one per
    // address of every interface but loopback and the tunnels' own, in the
    // system's order.
    static std::vector<std::string> localLanCidrs();
};

// Dotted quad to its 32-bit value, first octet most significant; no value for
// any other text.
std::optional<uint32_t> ipv4ToUInt32(std::string_view text);
std::string uint32ToIPv4(uint32_t value);

} // namespace tessaron
