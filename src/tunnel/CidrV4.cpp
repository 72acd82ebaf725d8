/*
 * Parses dotted-quad IPv4 networks with an optional prefix into a masked address and a prefix
 * length, and tests two networks for overlap. Parsing splits on '/' and '.', reads each part as a
 * signed 64-bit integer, and refuses octets outside 0-255 and prefixes outside 0-32.
 */
#include "tunnel/CidrV4.h"

#include <charconv>
#include <vector>

namespace tessaron {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Decimal digits with an optional leading sign, the value within int64.
std::optional<int64_t> readInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        // The magnitude of INT64_MIN is one past INT64_MAX, so it is matched on its own; negating
        // it as int64 would overflow.
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(magnitude);
}

std::optional<uint32_t> readOctet(std::string_view s) {
    auto v = readInt64(s);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    // A minus sign passes only for the value 0 ("-0").
    return uint32_t(*v);
}

} // namespace

uint32_t prefixMask(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    // Prefixes 0 and 32 are handled above because shifting a 32-bit value by 32 is undefined; /24
    // gives 0xFFFFFFFF << 8 = 0xFFFFFF00.
    return 0xFFFFFFFFu << (32 - prefix);
}

std::optional<CidrV4> parseCidrV4(std::string_view text) {
    auto pieces = split(text, '/');
    if (pieces.empty()) return std::nullopt;
    int64_t prefix = 32;
    if (pieces.size() > 1) {
        if (auto p = readInt64(pieces[1])) prefix = *p;
    }
    if (prefix < 0 || prefix > 32) return std::nullopt;

    auto octets = split(pieces[0], '.');
    if (octets.size() != 4) return std::nullopt;
    uint32_t address = 0;
    for (auto octet : octets) {
        auto v = readOctet(octet);
        if (!v) return std::nullopt;
        address = (address << 8) | *v;
    }
    if (prefix == 0) return CidrV4{0, 0};
    const int p = static_cast<int>(prefix);
    return CidrV4{address & prefixMask(p), p};
}

bool overlaps(const CidrV4& a, const CidrV4& b) {
    const int m = a.prefix < b.prefix ? a.prefix : b.prefix;
    return ((a.net ^ b.net) & prefixMask(m)) == 0;
}

} // namespace tessaron
