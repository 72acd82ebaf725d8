#include "tunnel/TrustedNetworkDetector.h"

#include "StoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tessaron;
using namespace tessaron::test;
using ::testing::UnorderedElementsAre;

namespace {

TEST(TrustedNetworkDetector, Ipv4Texts) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"10.1.2.3", 0x0A010203u}, {"255.255.0.0", 0xFFFF0000u}, {"0.0.0.0", 0u}, {"1..2.3.4", 0x01020304u},
        {"1.2.3", std::nullopt},   {"1.2.3.4.5", std::nullopt},  {"256.1.1.1", std::nullopt},
        {"a.b.c.d", std::nullopt}, {"+1.2.3.4", std::nullopt},   {"", std::nullopt}, {"1.2.3.4/8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4ToUInt32(c.text), c.value) << c.text;
    EXPECT_EQ(uint32ToIPv4(0x0A010000u), "10.1.0.0");
    EXPECT_EQ(uint32ToIPv4(0u), "0.0.0.0");
    EXPECT_EQ(uint32ToIPv4(0xFFFFFFFFu), "255.255.255.255");
}

TEST(TrustedNetworkDetector, LocalLanCidrsFromRealInterfaces) {
    if (!isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    TestNetworkNamespace ns("lan");
    ASSERT_TRUE(ns.created());
    EXPECT_TRUE(ns.inNamespace([] { return TrustedNetworkDetector::localLanCidrs(); }).empty());

    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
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
}

} // namespace
