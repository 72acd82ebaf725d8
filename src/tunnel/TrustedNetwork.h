#pragma once
#include <optional>
#include <string>

namespace tessaron {

// A network on which no tunnel is wanted: an IPv4 network text, and when
// present the primary DNS server the system must report, compared as text.
struct TrustedNetwork {
    std::string subnet;
    std::optional<std::string> primaryDns;

    bool operator==(const TrustedNetwork&) const = default;
};

} // namespace tessaron
