// Untrusted network texts: never a failure, and every result well formed.
#include "tunnel/CidrV4.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first half of the input is a second parse, compared against the whole input's result for
    // symmetry below.
    const auto half = text.substr(0, size / 2);
    auto a = tessaron::parseCidrV4(text);
    auto b = tessaron::parseCidrV4(half);
    if (a) {
        if (a->prefix < 0 || a->prefix > 32) std::abort();
        // Any bit outside the prefix mask must be zero, so a parsed network keeps no host bits.
        if ((a->net & ~tessaron::prefixMask(a->prefix)) != 0) std::abort();
        if (!tessaron::overlaps(*a, *a)) std::abort();
        // With both fields zero the range has prefix 0, the whole address space, so it must
        // overlap any parsed result.
        if (!tessaron::overlaps(*a, tessaron::CidrV4{0, 0})) std::abort();
    }
    if (a && b && tessaron::overlaps(*a, *b) != tessaron::overlaps(*b, *a)) std::abort();
    return 0;
}
