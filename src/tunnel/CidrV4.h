#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron {

// An IPv4 network: the address masked to its prefix, and the prefix (0-32).
struct CidrV4 {
    uint32_t net = 0;
    int prefix = 0;
    bool operator==(const CidrV4&) const = default;
};

uint32_t prefixMask(int prefix);

// Dotted quad with an optional "/prefix" (a missing or unreadable prefix reads
// as 32). Absent for any other text; never fails.
std::optional<CidrV4> parseCidrV4(std::string_view text);

// Two networks overlap when they agree in the bits of the shorter prefix.
bool overlaps(const CidrV4& a, const CidrV4& b);

} // namespace tessaron
