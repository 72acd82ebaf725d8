// The connect workflow through the real tunnel engine and a stand-in for
// wireguard-go: the registration gate, the choice of profile, every refusal
// (each leaving nothing behind), the in-flight guard and the follow-up work.
#include <gtest/gtest.h>

#include <thread>

#include "TunnelRig.h"
#include "base/Log.h"
#include "tunnel/TrustedNetworkDetector.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::command;
using test::TunnelRig;

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    }
};

std::string notAuthorized(const TunnelRig& t) {
    return "Not authorized — activate key " + t.rig.state.clientId().upperText() + " in the admin panel.";
}

TEST_F(ConnectTest, RegistrationGate) {
    struct Case {
        const char* name;
        bool withServer;
        bool active;
        std::chrono::hours answeredAgo;
        std::optional<ts::Behaviour> registerReply;
        // The reply when the gate refuses; none: the gate let the connect on.
        std::optional<std::string> refusal;
        bool asksServer;
    };
    const Case cases[] = {
        {"active, server unreachable", true, true, 24h * 5, ts::Behaviour::respond(500, ""), std::nullopt, false},
        {"inactive, answered an hour ago", true, false, 1h, std::nullopt, "<not authorized>", false},
        {"inactive, answered 25 h ago, now active", true, false, 25h, ts::Behaviour::json({{"IsActive", true}}),
         std::nullopt, true},
        {"inactive, answered 25 h ago, still inactive", true, false, 25h, ts::Behaviour::json({{"IsActive", false}}),
         "<not authorized>", true},
        {"inactive, answered 25 h ago, server fails", true, false, 25h, ts::Behaviour::respond(500, ""),
         "Registration server unreachable.", true},
        {"inactive, answered 25 h ago, no server address", false, false, 25h, std::nullopt,
         "No backend server configured yet.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelRig t(c.withServer);
        t.rig.state.updateRegistration(c.active);
        t.rig.waiter.advance(c.answeredAgo);
        if (c.registerReply) t.rig.server->script("/api/clients/register", *c.registerReply);

        const PipeResponse reply = t.connect("alice");
        std::optional<std::string> refusal = c.refusal;
        if (refusal == "<not authorized>") refusal = notAuthorized(t);
        // Past the gate, a user without profiles is told to upload one.
        EXPECT_EQ(reply, PipeResponse::fail(refusal.value_or(
                             "No config found. Please upload a WireGuard .conf file first.")));
        if (c.withServer) EXPECT_EQ(t.rig.server->requestsTo("/api/clients/register").size(), c.asksServer ? 1u : 0u);
    }
}

TEST_F(ConnectTest, ChoosesTheNamedOrFirstProfile) {
    TunnelRig t(false);
    t.rig.configs.saveConfig("alice", "zeta", test::profileText("10.1.0.0/24"), false);
    t.rig.configs.saveConfig("alice", "beta", test::profileText("10.2.0.0/24"), false);
    t.rig.configs.saveConfig("bob", "only-bob", test::profileText("10.3.0.0/24"), false);

    EXPECT_EQ(t.connect("alice", "only-bob"), PipeResponse::fail("Profile 'only-bob' not found."));
    EXPECT_EQ(t.connect("alice", "Beta"), PipeResponse::fail("Profile 'Beta' not found."));
    EXPECT_EQ(t.connect("alice"), PipeResponse::ok());
    const auto tunnels = t.rig.state.allConnected();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].name, "beta");
    EXPECT_EQ(tunnels[0].connectedUser, "alice");
    EXPECT_FALSE(tunnels[0].isVerified);
    EXPECT_EQ(t.markers(), std::vector<std::string>{"beta.json"});
    EXPECT_EQ(t.disconnect("alice"), PipeResponse::ok());
}

TEST_F(ConnectTest, ANameInAnotherUnicodeFormFindsTheProfile) {
    TunnelRig t(false);
    const std::string composed = "caf\u00e9", decomposed = "cafe\u0301";
    t.rig.configs.saveConfig("alice", composed, test::profileText("10.1.0.0/24"), false);
    EXPECT_EQ(t.connect("alice", decomposed), PipeResponse::ok());
    const auto tunnels = t.rig.state.allConnected();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].name, composed);
    EXPECT_EQ(t.markers(), std::vector<std::string>{composed + ".json"});
    EXPECT_EQ(t.disconnect("alice", decomposed), PipeResponse::ok());
    EXPECT_TRUE(t.rig.state.allConnected().empty());
}

// A profile stored before uploads judged its values still fails where
// wireguard-go refuses it, and the failure says which profile it was.
TEST_F(ConnectTest, AStoredValueWireguardGoRefusesFailsNamingTheProfile) {
    TunnelRig t(false);
    // Sound values: one the value checks refuse never reaches wireguard-go.
    t.rig.configs.saveConfig("alice", "work", test::profileText("10.77.0.0/24"), false);
    t.mode("reject");
    EXPECT_EQ(t.connect("alice"),
              PipeResponse::fail("Failed to start tunnel: UAPI operation failed (errno -22) \u2014 profile 'work'"));
    EXPECT_TRUE(t.rig.state.allConnected().empty());
}

// A name the rule refuses now but stored before it did connects and is
// recorded like any other.
TEST_F(ConnectTest, ANameStoredBeforeTheRuleGrewStricterConnects) {
    TunnelRig t(false);
    const std::string joined = "work\u200d";
    t.rig.configs.saveConfig("alice", joined, test::profileText("10.1.0.0/24"), false);
    EXPECT_EQ(t.connect("alice", joined), PipeResponse::ok());
    EXPECT_TRUE(t.rig.state.isConnected(joined));
    EXPECT_EQ(t.markers(), std::vector<std::string>{joined + ".json"});
    EXPECT_EQ(t.disconnect("alice", joined), PipeResponse::ok());
}

// A running tunnel of the name counts as "already up" only for the account
// whose profile it runs, or when the daemon brought it up on its own; any
// other account's connect is refused and changes nothing.
TEST_F(ConnectTest, AlreadyUpOnlyForTheOwnerOrAServiceLabel) {
    struct Case {
        const char* owner;
        const char* requester;
        std::optional<std::string> refusal;
    } cases[] = {
        {"bob", "bob", std::nullopt},
        {"bob", "alice", "A tunnel named 'corp' is already up for another account."},
        {"bob", "Bob", "A tunnel named 'corp' is already up for another account."},
        {"AutoConnect", "alice", std::nullopt},
        {"PendingConnect", "alice", std::nullopt},
        {"bob", "AutoConnect", "A tunnel named 'corp' is already up for another account."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " running, " + c.requester + " asks");
        TunnelRig t(false);
        for (const char* user : {c.owner, c.requester})
            t.rig.configs.saveConfig(user, "corp", test::profileText("10.1.0.0/24"), false);
        ASSERT_EQ(t.connect(c.owner, "corp"), PipeResponse::ok());
        EXPECT_EQ(t.connect(c.requester, "corp"), c.refusal ? PipeResponse::fail(*c.refusal) : PipeResponse::ok());
        EXPECT_EQ(t.rig.state.entry("corp")->user, c.owner);
        EXPECT_EQ(t.requests("set=1"), 1);
        EXPECT_EQ(t.fake.running().size(), 1u);
        EXPECT_EQ(t.disconnect(c.owner, "corp"), PipeResponse::ok());
    }
}

// The account that brought a tunnel up is written into its marker, so that
// a restarted daemon gives the tunnel back to it.
TEST_F(ConnectTest, TheMarkerRecordsTheOwner) {
    TunnelRig t(false);
    t.rig.configs.saveConfig("alice", "corp", test::profileText("10.1.0.0/24"), false);
    ASSERT_EQ(t.connect("alice", "corp"), PipeResponse::ok());
    const std::optional<TunnelMarker> marker = t.rig.engine.readMarker("corp");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->owner, "alice");
    EXPECT_EQ(t.disconnect("alice", "corp"), PipeResponse::ok());
}

// Every refusal answers its text and leaves no entry, no process and no
// marker behind.
TEST_F(ConnectTest, RefusalsLeaveNothingBehind) {
    const std::string lan = [] {
        const auto networks = TrustedNetworkDetector::localLanCidrs();
        return networks.empty() ? std::string() : networks.front();
    }();
    struct Case {
        const char* name;
        std::function<void(TunnelRig&)> arrange;
        std::optional<std::string> profile;
        std::string error; // a prefix for the texts that carry a path
        bool isLanConflict = false;
    };
    std::vector<Case> cases = {
        {"not registered", [](TunnelRig& t) { t.rig.state.updateRegistration(false); }, "work",
         "Not authorized — activate key "},
        {"unknown profile", [](TunnelRig&) {}, "nope", "Profile 'nope' not found."},
        {"no profile at all", [](TunnelRig& t) { t.rig.configs.deleteUserProfile("alice", "work"); }, std::nullopt,
         "No config found. Please upload a WireGuard .conf file first."},
        {"overlap with a running tunnel",
         [](TunnelRig& t) {
             t.rig.configs.saveConfig("bob", "full", test::profileText("0.0.0.0/0"), false);
             t.rig.state.setConnected("full", "bob");
         },
         "work", "AllowedIPs in 'work' overlap with the active tunnel 'full'. Disconnect 'full' first."},
        {"content refused by the allow-list",
         [](TunnelRig& t) {
             t.rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24") + "PostUp = id\n", false);
         },
         "work", "Refusing unsafe config '"},
        {"no wireguard-go can start", [](TunnelRig& t) { t.mode("no-name"); }, "work",
         "Failed to start tunnel: wireguard-go did not report its utun interface in time"},
        {"the profile is refused by wireguard-go", [](TunnelRig& t) { t.mode("reject"); }, "work",
         "Failed to start tunnel: "},
        {"a stored profile the value checks refuse",
         [](TunnelRig& t) {
             t.rig.configs.saveConfig("alice", "work", "[Interface]\nPrivateKey = short\n[Peer]\nPublicKey = " +
                                                           std::string(test::keyB) + "\nAllowedIPs = 10.1.0.0/24\n",
                                      false);
         },
         "work", "Invalid value for PrivateKey: <redacted len=5>"},
    };
    if (!lan.empty())
        cases.push_back({"local network routed through the tunnel",
                         [lan](TunnelRig& t) { t.rig.state.setRemoteLanCidrs({{"work", {lan}}}); }, "work",
                         "Your local network (" + lan + ") overlaps with a network routed through this VPN (" + lan +
                             ").",
                         true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelRig t(false);
        t.rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24"), false);
        c.arrange(t);
        const auto before = t.rig.state.allConnected();
        const PipeResponse reply = t.connect("alice", c.profile);
        EXPECT_FALSE(reply.success);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->rfind(c.error, 0), 0u) << *reply.error;
        EXPECT_EQ(reply.isLanConflict, c.isLanConflict);
        EXPECT_FALSE(reply.dataJson);
        EXPECT_EQ(t.rig.state.allConnected(), before);
        EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
        EXPECT_EQ(t.markers(), std::vector<std::string>{});
    }
}

// The second connect of a profile waits while the first is still coming up
// (here: held at the public-address lookup) and then finds it up, for
// another account.
TEST_F(ConnectTest, ConcurrentConnectsOfOneProfileStartOneWireguardGo) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24"), false);
    t.rig.configs.saveConfig("bob", "work", test::profileText("10.1.0.0/24"), false);
    t.rig.server->script("/ip", ts::Behaviour::stall(400ms));
    PipeResponse first, second;
    std::thread a([&] { first = t.connect("alice", "work"); });
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/ip").empty(); }));
    std::thread b([&] { second = t.connect("bob", "work"); });
    a.join();
    b.join();
    EXPECT_EQ(first, PipeResponse::ok());
    // Refused at once: alice's bring-up under way is not waited for.
    EXPECT_EQ(second, PipeResponse::fail("A tunnel named 'work' is being brought up for another account."));
    EXPECT_EQ(t.requests("set=1"), 1);
    EXPECT_EQ(t.fake.running().size(), 1u);
    EXPECT_EQ(t.rig.state.entry("work")->user, "alice");
    // Only the one that brought the tunnel up looked up the public address.
    EXPECT_EQ(t.rig.server->requestsTo("/ip").size(), 1u);
    EXPECT_EQ(t.disconnect("alice", "work"), PipeResponse::ok());
}

// A tunnel still coming up counts in the other connects' conflict check.
TEST_F(ConnectTest, ATunnelComingUpTakesPartInTheConflictCheck) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "full", test::profileText("0.0.0.0/0"), false);
    t.rig.configs.saveConfig("alice", "lab", test::profileText("10.9.0.0/24"), false);
    t.rig.server->script("/ip", ts::Behaviour::stall(400ms));
    PipeResponse first, second;
    std::thread a([&] { first = t.connect("alice", "full"); });
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/ip").empty(); }));
    second = t.connect("alice", "lab");
    a.join();
    EXPECT_EQ(first, PipeResponse::ok());
    EXPECT_EQ(second,
              PipeResponse::fail("AllowedIPs in 'lab' overlap with the active tunnel 'full'. Disconnect 'full' first."));
    EXPECT_EQ(t.fake.running().size(), 1u);
    EXPECT_EQ(t.disconnect("alice", "full"), PipeResponse::ok());
}

PipeCommand upload(const std::string& profile, const std::string& allowedIps) {
    PipeCommand c = command(CommandType::uploadConfig);
    c.profileName = profile;
    c.configContent = test::profileText(allowedIps);
    return c;
}

std::string overlap(const std::string& profile, const std::string& running) {
    return "AllowedIPs in '" + profile + "' overlap with the active tunnel '" + running + "'. Disconnect '" + running +
           "' first.";
}

// An upload does not restart a running tunnel: the checks compare with the
// routes it came up with, not with the file that now bears its name.
TEST_F(ConnectTest, AProfileReplacedWhileItRunsIsCheckedAsItRuns) {
    TunnelRig t(false);
    ASSERT_EQ(t.rig.dispatch(upload("corp", "10.77.0.0/24")), PipeResponse::ok());
    ASSERT_EQ(t.connect("alice", "corp"), PipeResponse::ok());
    // Kept with the tunnel and in its marker, for a restarted daemon.
    const TunnelRoutes runs{{"10.77.0.0/24"}, {"10.0.0.2/32"}};
    EXPECT_EQ(t.rig.state.entry("corp")->routes, runs);
    EXPECT_EQ(t.rig.engine.readMarker("corp")->routes, runs);
    ASSERT_EQ(t.rig.dispatch(upload("corp", "10.44.0.0/24")), PipeResponse::ok());
    ASSERT_EQ(t.rig.dispatch(upload("lab", "10.77.0.0/25")), PipeResponse::ok());
    ASSERT_EQ(t.rig.dispatch(upload("beside", "10.44.0.0/24")), PipeResponse::ok());

    EXPECT_EQ(t.connect("alice", "lab"), PipeResponse::fail(overlap("lab", "corp")));
    EXPECT_EQ(t.connect("alice", "beside"), PipeResponse::ok());
    EXPECT_EQ(t.fake.running().size(), 2u);
    for (const char* name : {"beside", "corp"}) EXPECT_EQ(t.disconnect("alice", name), PipeResponse::ok());
}

// The same for a tunnel still coming up: it will route what it read.
TEST_F(ConnectTest, AProfileReplacedWhileItComesUpIsCheckedAsItWillRun) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "full", test::profileText("0.0.0.0/0"), false);
    t.rig.configs.saveConfig("alice", "lab", test::profileText("10.9.0.0/24"), false);
    t.rig.server->script("/ip", ts::Behaviour::stall(400ms));
    PipeResponse first;
    std::thread a([&] { first = t.connect("alice", "full"); });
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/ip").empty(); }));
    t.rig.configs.saveConfig("alice", "full", test::profileText("10.50.0.0/24"), false);
    const PipeResponse second = t.connect("alice", "lab");
    a.join();
    EXPECT_EQ(first, PipeResponse::ok());
    EXPECT_EQ(second, PipeResponse::fail(overlap("lab", "full")));
    EXPECT_EQ(t.fake.running().size(), 1u);
    EXPECT_EQ(t.disconnect("alice", "full"), PipeResponse::ok());
}

TEST_F(ConnectTest, ConnectEventCarriesTheAddressesSeenBeforeAndAfter) {
    TunnelRig t(true);
    t.rig.server->setEchoText("198.51.100.7\n");
    t.rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24"), false);
    ASSERT_EQ(t.connect("alice", "work"), PipeResponse::ok());
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/api/clients/event").empty(); }));
    const json event = json::parse(t.rig.server->requestsTo("/api/clients/event").at(0).body);
    EXPECT_EQ(event, (json{{"ClientKey", t.rig.state.clientId().upperText()},
                           {"EventType", "Connect"},
                           {"Username", "alice"},
                           {"TunnelName", "work"},
                           {"LanIp", "127.0.0.1"},
                           {"WanIp", "198.51.100.7"}}));
    EXPECT_EQ(t.disconnect("alice", "work"), PipeResponse::ok());
}

TEST_F(ConnectTest, ServerRequestedConnectClaimsIntoTheLabelsStore) {
    TunnelRig t(true);
    t.rig.configs.saveStagedConfig("pushed", test::profileText("10.1.0.0/24"));
    t.rig.apply({{"IsActive", true}, {"PendingConnect", "pushed"}});
    ASSERT_TRUE(test::eventually([&] { return t.rig.state.isConnected("pushed"); }));
    EXPECT_EQ(t.rig.state.entry("pushed")->user, "PendingConnect");
    EXPECT_EQ(t.rig.configs.profiles("PendingConnect"), std::vector<std::string>{"pushed"});
    EXPECT_TRUE(t.rig.configs.isManaged("PendingConnect", "pushed"));
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/api/clients/event").empty(); }));
    EXPECT_EQ(json::parse(t.rig.server->requestsTo("/api/clients/event").at(0).body)["Username"], "PendingConnect");
    // Tunnels the server brought up may be taken down by anyone.
    EXPECT_EQ(t.disconnect("alice"), PipeResponse::ok());
}

} // namespace
} // namespace tessaron
