/*
 * Builds sorted, merged IPv4 address ranges from CIDR items. Two such sets are then tested for a
 * shared address in one joint pass.
 */
#include "tunnel/NetworkRanges.h"

#include "tunnel/CidrV4.h"

#include <algorithm>

namespace tessaron {

NetworkRanges NetworkRanges::of(std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> lists) {
    NetworkRanges out;
    // Each readable item becomes the range from its network address to that address with all host
    // bits set.
    for (const auto& list : lists)
        for (const auto& item : list.get())
            if (const auto network = parseCidrV4(item))
                out.ranges_.push_back({network->net, network->net | ~prefixMask(network->prefix)});
    auto& ranges = out.ranges_;
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    // Merged, so that the ranges are apart and in order: the sweep of
    // overlaps() can then pass each range once.
    size_t kept = 0;
    for (const Range& range : ranges) {
        // Only overlapping ranges merge, so [1,5] then [6,9] stay two ranges, which overlaps()
        // handles anyway.
        if (kept > 0 && range.first <= ranges[kept - 1].last)
            ranges[kept - 1].last = std::max(ranges[kept - 1].last, range.last);
        else
            ranges[kept++] = range;
    }
    ranges.resize(kept);
    return out;
}

bool NetworkRanges::overlaps(const NetworkRanges& other) const {
    auto a = ranges_.begin();
    auto b = other.ranges_.begin();
    while (a != ranges_.end() && b != other.ranges_.end()) {
        // Since both sets are sorted and disjoint, a range that ends before the other begins meets
        // no later range of the other set.
        if (a->last < b->first)
            ++a;
        else if (b->last < a->first)
            ++b;
        else
            return true;
    }
    return false;
}

} // namespace tessaron
