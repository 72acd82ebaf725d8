/*
 * Tests the IPv4 text conversions and the trusted-network decision in three layers. The first
 * layer parses and formats dotted quads. The second applies the pure matching rule to given
 * networks, addresses and DNS server. The third applies the same rule to real interfaces built
 * inside a fresh network namespace. The pure cases call anyNetworkMatches directly. The namespace
 * case goes through localLanCidrs, localIPv4Addresses, primaryDnsServer and isInTrustedNetwork,
 * with a resolver file that the test writes itself partway through.
 */
#include "tunnel/TrustedNetworkDetector.h"

#include "StoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tessaron;
using namespace tessaron::test;
using ::testing::UnorderedElementsAre;

namespace {

// Each case pairs a text with the value ipv4ToUInt32 should give; nullopt means the text is
// refused. Three parts, five parts, a part over 255, letters, a leading sign, an empty text and a
// trailing prefix are all refused.
TEST(TrustedNetworkDetector, Ipv4Texts) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"10.1.2.3", 0x0A010203u}, {"255.255.0.0", 0xFFFF0000u}, {"0.0.0.0", 0u}, {"1..2.3.4", 0x01020304u},
        {"1.2.3", std::nullopt},   {"1.2.3.4.5", std::nullopt},  {"256.1.1.1", std::nullopt},
        {"a.b.c.d", std::nullopt}, {"+1.2.3.4", std::nullopt},   {"", std::nullopt}, {"1.2.3.4/8", std::nullopt},
    };
    // The case text is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(ipv4ToUInt32(c.text), c.value) << c.text;
    // uint32ToIPv4 writes the most significant byte first: 0x0A010000 gives the parts 10, 1, 0 and
    // 0.
    EXPECT_EQ(uint32ToIPv4(0x0A010000u), "10.1.0.0");
    EXPECT_EQ(uint32ToIPv4(0u), "0.0.0.0");
    EXPECT_EQ(uint32ToIPv4(0xFFFFFFFFu), "255.255.255.255");
}

// Checks the matching rule with no system lookups. A network matches when some address lies in its
// subnet and, if the network names a DNS server, the known server equals it as text. One matching
// network is enough for true.
TEST(TrustedNetworkDetector, TrustedNetworkDecisions) {
    using Networks = std::vector<TrustedNetwork>;
    using Texts = std::vector<std::string>;
    const Texts home{"192.168.1.20"};
    // inside is the result expected from anyNetworkMatches for that case.
    struct Case {
        const char* name;
        Networks networks;
        Texts addresses;
        std::optional<std::string> dns;
        bool inside;
    } cases[] = {
        {"address in the subnet", {{"192.168.1.0/24", std::nullopt}}, home, std::nullopt, true},
        {"address outside the subnet", {{"192.168.2.0/24", std::nullopt}}, home, "192.168.1.1", false},
        {"DNS condition met", {{"192.168.1.0/24", "192.168.1.1"}}, home, "192.168.1.1", true},
        {"DNS condition not met", {{"192.168.1.0/24", "192.168.1.1"}}, home, "192.168.1.2", false},
        {"DNS condition, no DNS known", {{"192.168.1.0/24", "192.168.1.1"}}, home, std::nullopt, false},
        {"DNS compared as text", {{"192.168.1.0/24", "192.168.001.001"}}, home, "192.168.1.1", false},
        {"prefix 0 takes any address", {{"0.0.0.0/0", std::nullopt}}, {"10.1.2.3"}, std::nullopt, true},
        {"prefix 0 needs an address", {{"0.0.0.0/0", std::nullopt}}, {}, std::nullopt, false},
        {"no prefix is one host", {{"192.168.1.20", std::nullopt}}, home, std::nullopt, true},
        {"no prefix, another host", {{"192.168.1.21", std::nullopt}}, home, std::nullopt, false},
        {"unreadable subnets are passed over",
         {{"", std::nullopt}, {"bogus", std::nullopt}, {"192.168.1.0/24", std::nullopt}},
         home, std::nullopt, true},
        {"a later network matches",
         {{"192.168.1.0/24", "192.168.1.1"}, {"10.0.0.0/8", std::nullopt}},
         {"192.168.1.20", "10.2.3.4"}, "192.168.1.9", true},
        {"a later address matches", {{"10.0.0.0/8", std::nullopt}}, {"fe80::1", "1.2.3", "10.2.3.4"}, std::nullopt,
         true},
        {"no networks", {}, home, "192.168.1.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrustedNetworkDetector::anyNetworkMatches(c.networks, c.addresses, c.dns), c.inside) << c.name;
}

TEST(TrustedNetworkDetector, RealInterfacesOfANamespace) {
    // Creating a namespace and its links needs root, so without root the test is skipped rather
    // than failed.
    if (!isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    TestNetworkNamespace ns("lan");
    ASSERT_TRUE(ns.created());
    TempDirectory dir("dns");
    // The resolver file does not exist yet, so no DNS server is known until the test writes it
    // further down.
    const std::vector<std::string> resolver{dir.path() + "/resolv.conf"};
    // A fresh namespace has only a loopback that is down, and it yields no subnets.
    EXPECT_TRUE(ns.inNamespace([] { return TrustedNetworkDetector::localLanCidrs(); }).empty());
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    EXPECT_FALSE(ns.inNamespace([&] {
        return TrustedNetworkDetector::isInTrustedNetwork({{"0.0.0.0/0", std::nullopt}}, resolver);
    }));

    // lan0 gets two IPv4 subnets and lan1 only an IPv6 one, which the IPv4-only lists below leave
    // out; nodad skips duplicate address detection.
    ASSERT_TRUE(ns.ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.1.2.3/16", "dev", "lan0"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "192.168.1.20/24", "dev", "lan0"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "fd00::1/64", "dev", "lan1", "nodad"}));
    ASSERT_TRUE(ns.ip({"link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "172.31.5.9/12", "dev", "br0"}));
    // A tunnel's own interface never counts.
    ASSERT_TRUE(ns.ip({"tuntap", "add", "dev", "utun7", "mode", "tun"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.8.0.2/32", "dev", "utun7"}));
    for (const char* dev : {"lan0", "lan1", "br0", "utun7"}) ASSERT_TRUE(ns.ip({"link", "set", dev, "up"}));

    EXPECT_THAT(ns.inNamespace([] { return TrustedNetworkDetector::localLanCidrs(); }),
                UnorderedElementsAre("10.1.0.0/16", "192.168.1.0/24", "172.16.0.0/12"));
    EXPECT_THAT(ns.inNamespace([] { return TrustedNetworkDetector::localIPv4Addresses(); }),
                UnorderedElementsAre("10.1.2.3", "192.168.1.20", "172.31.5.9"));

    // Runs isInTrustedNetwork inside the namespace, against its real addresses and the test's
    // resolver file.
    const auto inside = [&](std::vector<TrustedNetwork> networks) {
        return ns.inNamespace([&] { return TrustedNetworkDetector::isInTrustedNetwork(networks, resolver); });
    };
    // Neither loopback nor a tunnel's own address makes a network trusted.
    EXPECT_FALSE(inside({{"127.0.0.0/8", std::nullopt}, {"10.8.0.0/24", std::nullopt}}));
    EXPECT_TRUE(inside({{"172.16.0.0/12", std::nullopt}}));
    // The catch-all now matches, because real LAN addresses exist.
    EXPECT_TRUE(inside({{"0.0.0.0/0", std::nullopt}}));
    EXPECT_FALSE(inside({}));
    // The DNS condition fails while the resolver file is still missing.
    EXPECT_FALSE(inside({{"172.16.0.0/12", "10.0.0.53"}}));
    spit(resolver.front(), "nameserver 10.0.0.53\n");
    EXPECT_EQ(TrustedNetworkDetector::primaryDnsServer(resolver), "10.0.0.53");
    EXPECT_TRUE(inside({{"172.16.0.0/12", "10.0.0.53"}}));
    EXPECT_FALSE(inside({{"172.16.0.0/12", "10.0.0.54"}}));
}

} // namespace
