#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// Reads the machine's own network state. Keeps no state; every query asks
// the system afresh, synchronously on the caller's thread.
struct TrustedNetworkDetector {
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
