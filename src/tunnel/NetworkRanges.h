#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessaron {

// The IPv4 networks among a profile's items, as the ranges of addresses they
// cover, sorted and with overlapping ranges merged: two sets of n and m
// networks are compared in n + m steps once each is built (n log n). An item
// that parseCidrV4 does not read (IPv6, a name, malformed text) covers
// nothing.
class NetworkRanges {
public:
    NetworkRanges() = default;
    static NetworkRanges of(std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> lists);

    // True when some address lies in both; the same verdict as comparing
    // every pair of networks with the overlap rule of CIDR networks.
    bool overlaps(const NetworkRanges& other) const;

    bool operator==(const NetworkRanges&) const = default;

private:
    struct Range {
        uint32_t first = 0;
        uint32_t last = 0;
        bool operator==(const Range&) const = default;
    };
    std::vector<Range> ranges_;
};

} // namespace tessaron
