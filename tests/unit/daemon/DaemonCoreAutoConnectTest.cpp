// The auto-connect action: the policy, the machine's network and the active
// tunnels decide whether it connects or disconnects under "AutoConnect".
// The network is a namespace of the test's own, which the core's threads
// are started in; its resolver file is the rig's.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeMonitors.h"
#include "TunnelRig.h"
#include "daemon/AutoConnectConfig.h"
#include "base/Log.h"
#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConnectLine = "Auto-connect: outside trusted network, connecting";
constexpr const char* kDisconnectLine = "Auto-connect: inside trusted network, disconnecting";

size_t count(const LogCapture& logs, std::string_view line) {
    const auto lines = logs.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.message == line; }));
}

const std::vector<TrustedNetwork> kHome{{"192.168.1.0/24", std::nullopt}};
const std::vector<TrustedNetwork> kElsewhere{{"10.50.0.0/16", std::nullopt}};

// Without a namespace: no connect can succeed here.
TEST(AutoConnectAction, ActsAtMostOncePerMinute) {
    test::CoreRig rig(false);
    LogCapture logs;
    const auto act = [&] { rig.run(rig.core.autoConnectAction()); };

    // A policy that is off, or names no network, does nothing at all.
    rig.autoConnect.updateFromBackend(true, false, std::nullopt, {test::kNoLocalNetwork});
    act();
    rig.autoConnect.updateFromBackend(true, true, std::nullopt, {});
    act();
    EXPECT_FALSE(logs.containsPart("Auto-connect"));

    rig.autoConnect.updateFromBackend(false, true, std::nullopt, {test::kNoLocalNetwork});
    act();
    EXPECT_EQ(count(logs, kConnectLine), 1u);
    EXPECT_FALSE(rig.state.isConnected());
    rig.clock.advance(30s);
    act();
    EXPECT_EQ(count(logs, kConnectLine), 1u);
    rig.clock.advance(31s);
    act();
    EXPECT_EQ(count(logs, kConnectLine), 2u);
}

TEST(AutoConnectAction, DoesNothingOnceShutdownHasBegun) {
    test::CoreRig rig(false);
    LogCapture logs;
    rig.autoConnect.updateFromBackend(false, true, std::nullopt, {test::kNoLocalNetwork});
    rig.waiter.stop();
    rig.run(rig.core.autoConnectAction());
    EXPECT_FALSE(logs.containsPart("Auto-connect"));
}

class AutoConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace, and wireguard-go run as root";
        ns = std::make_unique<test::TestNetworkNamespace>("auto");
        ASSERT_TRUE(ns->created());
        ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(ns->ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
        ASSERT_TRUE(ns->ip({"addr", "add", "192.168.1.20/24", "dev", "lan0"}));
        ASSERT_TRUE(ns->ip({"link", "set", "lan0", "up"}));
        // Threads inherit their creator's namespace: the core's are started
        // inside this one. Every call into the core is made from inside it
        // too, as the calling thread may take the core's turn itself.
        ASSERT_TRUE(ns->inNamespace([&] {
            t = std::make_unique<test::TunnelRig>(false);
            return true;
        }));
        const std::string profile = test::profileText("10.1.0.0/24");
        t->rig.configs.saveConfig("alice", "corp", profile, false);
        t->rig.configs.saveConfig("AutoConnect", "corp", profile, false);
    }
    void TearDown() override {
        if (t && t->rig.state.isConnected("corp"))
            ns->inNamespace([&] { return t->disconnect("alice", "corp"); });
        t.reset();
        ns.reset();
    }

    void policy(std::optional<std::string> profile, std::vector<TrustedNetwork> networks) {
        t->rig.autoConnect.updateFromBackend(false, true, std::move(profile), std::move(networks));
    }
    void act() {
        ns->inNamespace([&] {
            t->rig.run(t->rig.core.autoConnectAction());
            return true;
        });
    }
    PipeResponse connect(const std::string& user) {
        return ns->inNamespace([&] { return t->connect(user, "corp"); });
    }
    // Past the minute in which the action stays its hand.
    void later() { t->rig.clock.advance(61s); }
    std::optional<std::string> owner() {
        const auto entry = t->rig.state.entry("corp");
        return entry ? std::optional(entry->user) : std::nullopt;
    }

    LogCapture logs;
    std::unique_ptr<test::TestNetworkNamespace> ns;
    std::unique_ptr<test::TunnelRig> t;
};

TEST_F(AutoConnectTest, OutsideWithTheTunnelDownConnectsItUnderTheLabel) {
    policy("corp", kElsewhere);
    act();
    EXPECT_TRUE(logs.contains(kConnectLine));
    EXPECT_EQ(owner(), "AutoConnect");
    EXPECT_EQ(t->fake.running().size(), 1u);
}

TEST_F(AutoConnectTest, InsideWithTheTunnelUpTakesItDownWhoeverOwnsIt) {
    ASSERT_EQ(connect("alice"), PipeResponse::ok());
    policy("corp", kHome);
    act();
    EXPECT_TRUE(logs.contains(kDisconnectLine));
    EXPECT_FALSE(t->rig.state.isConnected("corp"));
    EXPECT_TRUE(test::eventually([&] { return t->fake.running().empty(); }));
}

TEST_F(AutoConnectTest, NothingHappensWhenTheTunnelAlreadyFitsAndTheMinuteIsNotRestarted) {
    // Inside and down.
    policy("corp", kHome);
    act();
    // Outside and up.
    ASSERT_EQ(connect("alice"), PipeResponse::ok());
    policy("corp", kElsewhere);
    act();
    EXPECT_FALSE(logs.containsPart("Auto-connect"));
    EXPECT_EQ(owner(), "alice");

    // Neither check started the minute: the first that acts does so at once.
    policy("corp", kHome);
    act();
    EXPECT_TRUE(logs.contains(kDisconnectLine));
    EXPECT_FALSE(t->rig.state.isConnected("corp"));
}

TEST_F(AutoConnectTest, ThePrimaryDnsServerMustMatchWhereTheNetworkNamesOne) {
    policy("corp", {{"192.168.1.0/24", "192.168.1.1"}});
    t->rig.dir.write("resolv.conf", "nameserver 192.168.1.1\n");
    act(); // inside, and down
    EXPECT_FALSE(logs.containsPart("Auto-connect"));

    t->rig.dir.write("resolv.conf", "nameserver 192.168.1.254\n");
    act();
    EXPECT_TRUE(logs.contains(kConnectLine));
    EXPECT_EQ(owner(), "AutoConnect");

    later();
    t->rig.dir.write("resolv.conf", "# no servers\nnameserver 192.168.1.1\n");
    act();
    EXPECT_TRUE(logs.contains(kDisconnectLine));
    EXPECT_FALSE(t->rig.state.isConnected("corp"));

    // No DNS server known: a network that names one does not match.
    later();
    ::unlink(t->rig.dir.file("resolv.conf").c_str());
    act();
    EXPECT_EQ(count(logs, kConnectLine), 2u);
    EXPECT_EQ(owner(), "AutoConnect");
}

TEST_F(AutoConnectTest, WithoutAProfileNameAnyTunnelCountsAndTheOwnerRuleHolds) {
    // Neither a policy profile nor a server profile: the connect workflow
    // picks the label's first profile.
    policy(std::nullopt, kElsewhere);
    act();
    EXPECT_EQ(owner(), "AutoConnect");

    // Inside, a nameless disconnect takes down a tunnel of its own label...
    later();
    policy(std::nullopt, kHome);
    act();
    EXPECT_EQ(count(logs, kDisconnectLine), 1u);
    EXPECT_FALSE(t->rig.state.isConnected("corp"));

    // ...but not a user's.
    ASSERT_EQ(connect("alice"), PipeResponse::ok());
    later();
    act();
    EXPECT_EQ(count(logs, kDisconnectLine), 2u);
    EXPECT_EQ(owner(), "alice");

    // Outside, the user's tunnel counts as up.
    later();
    policy(std::nullopt, kElsewhere);
    act();
    EXPECT_EQ(count(logs, kConnectLine), 1u);

    // The server's profile names the tunnel, which then goes down whoever
    // owns it.
    t->rig.state.setServerProfileName("corp");
    policy(std::nullopt, kHome);
    act();
    EXPECT_EQ(count(logs, kDisconnectLine), 3u);
    EXPECT_FALSE(t->rig.state.isConnected("corp"));
}

} // namespace
} // namespace tessaron
