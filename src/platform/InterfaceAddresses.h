#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

// The tunnels' own interfaces all carry this name prefix.
inline constexpr std::string_view tunnelInterfacePrefix = "utun";

// The system's name for its loopback interface.
inline constexpr std::string_view loopbackInterfaceName() {
#if defined(__APPLE__)
    return "lo0";
#else
    return "lo";
#endif
}

struct InterfaceAddress {
    std::string interfaceName;
    std::string address;                // numeric IPv4 text
    std::optional<std::string> netmask; // numeric IPv4 text, when the entry has one
};

// Every IPv4 address of every interface, one entry each, in the system's
// order. Entries without an address, of another family or whose address
// cannot be written as numeric text are left out; a failed enumeration gives
// an empty list.
std::vector<InterfaceAddress> ipv4InterfaceAddresses();

} // namespace tessaron::platform
