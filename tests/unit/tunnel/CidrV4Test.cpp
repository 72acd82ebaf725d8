#include "tunnel/CidrV4.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Packs four octets into one value with the first octet highest; ip(192, 168, 1, 0) is 0xC0A80100.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(CidrV4, ParseTable) {
    struct Case {
        const char* text;
        std::optional<CidrV4> expected;
    } cases[] = {
        {"10.1.2.3/8", CidrV4{ip(10, 0, 0, 0), 8}},
        {"10.1.2.3", CidrV4{ip(10, 1, 2, 3), 32}},
        {"192.168.1.7/24", CidrV4{ip(192, 168, 1, 0), 24}},
        {"192.168.1.7/0", CidrV4{0, 0}},
        {"10.0.0.1/x", CidrV4{ip(10, 0, 0, 1), 32}},
        {"10.0.0.1/ 8", CidrV4{ip(10, 0, 0, 1), 32}},
        {"10.0.0.1/99999999999999999999", CidrV4{ip(10, 0, 0, 1), 32}},
        {"10.0.0.1/33", std::nullopt},
        {"10.0.0.1/-1", std::nullopt},
        {"10.0.0.1/+8", CidrV4{ip(10, 0, 0, 0), 8}},
        {"10.0.0.1//8", CidrV4{ip(10, 0, 0, 0), 8}},
        {"10.0.0.1/8/16", CidrV4{ip(10, 0, 0, 0), 8}},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"10.0.0", std::nullopt},
        {"10.0.0.1.2", std::nullopt},
        {"fd00::1/64", std::nullopt},
        {"10..0.0.1", CidrV4{ip(10, 0, 0, 1), 32}},
        {"+10.0.0.1", CidrV4{ip(10, 0, 0, 1), 32}},
        {"-0.0.0.1", CidrV4{ip(0, 0, 0, 1), 32}},
        {"-1.0.0.1", std::nullopt},
        {" 10.0.0.1", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"/10.0.0.1/24", CidrV4{ip(10, 0, 0, 0), 24}},
    };
    // Each case is compared as an optional, so both the parsed value and the refusal are checked.
    for (const auto& c : cases) EXPECT_EQ(parseCidrV4(c.text), c.expected) << c.text;
}

TEST(CidrV4, OverlapTable) {
    struct Case {
        const char *a, *b;
        bool overlap;
    } cases[] = {
        {"10.0.0.0/8", "10.1.0.0/16", true},
        {"10.0.0.0/16", "10.1.0.0/16", false},
        {"0.0.0.0/0", "203.0.113.9/32", true},
        {"192.168.1.5/32", "192.168.1.0/24", true},
        {"192.168.2.5/32", "192.168.1.0/24", false},
    };
    // Both orders are checked, so overlaps must give the same verdict whichever network comes
    // first.
    for (const auto& c : cases) {
        auto a = parseCidrV4(c.a), b = parseCidrV4(c.b);
        // ASSERT stops the test if a table text fails to parse, before it is dereferenced.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(overlaps(*a, *b), c.overlap) << c.a << " " << c.b;
        EXPECT_EQ(overlaps(*b, *a), c.overlap) << c.b << " " << c.a;
    }
}

} // namespace
