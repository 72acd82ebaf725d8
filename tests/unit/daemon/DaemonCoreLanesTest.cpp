// The tunnel engine's work runs off the core: while one account's bring-up or
// teardown is held at a step, other accounts' commands are answered, their own
// tunnels come and go, and what a status shows is only what has been
// recorded. Work on one profile (a connect, a teardown, a delete) happens one
// at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineGate.h"
#include "TunnelRig.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;
using test::command;
using test::Gate;
using test::TunnelRig;

class LanesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    }
};

PipeCommand named(CommandType type, std::string name) {
    PipeCommand c = command(type);
    c.profileName = std::move(name);
    return c;
}

std::vector<std::string> shownTunnels(TunnelRig& t, const std::string& user) {
    const PipeResponse reply = t.rig.dispatch(command(CommandType::status), user);
    std::vector<std::string> names;
    if (!reply.success || !reply.dataJson) return {"(no status)"};
    for (const auto& tunnel : TunnelStatus::fromJson(*reply.dataJson).connectedTunnels) names.push_back(tunnel.name);
    return names;
}

TEST_F(LanesTest, AnotherAccountsBringUpOrTeardownHoldsNoCommand) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "wide", test::profileWithDns("10.1.0.0/24"), false);
    t.rig.configs.saveConfig("bob", "own", test::profileText("10.2.0.0/24", "10.0.0.3/32"), false);
    Gate bringUp, teardown;
    t.rig.network.before = [&](const std::string& call) {
        if (call == "route utun7 10.1.0.0/24") bringUp.pass();
        if (call == "remove-dns utun7") teardown.pass();
    };

    std::atomic<bool> aliceDone{false};
    PipeResponse aliceReply;
    std::thread alice([&] {
        aliceReply = t.connect("alice", "wide");
        aliceDone = true;
    });
    ASSERT_TRUE(bringUp.entered());
    // Its process runs and its routes are going in: not yet recorded, so
    // not yet shown.
    EXPECT_EQ(shownTunnels(t, "bob"), std::vector<std::string>{});
    EXPECT_TRUE(t.rig.dispatch(command(CommandType::getConfigInfo), "bob").success);
    PipeCommand upload = named(CommandType::uploadConfig, "spare");
    upload.configContent = test::profileText("10.3.0.0/24");
    EXPECT_EQ(t.rig.dispatch(upload, "bob"), PipeResponse::ok());
    // The next stand-in reports another interface: alice's is started.
    t.mode("normal", "utun8");
    EXPECT_EQ(t.connect("bob", "own"), PipeResponse::ok());
    EXPECT_EQ(shownTunnels(t, "bob"), std::vector<std::string>{"own"});
    EXPECT_FALSE(aliceDone);

    bringUp.open();
    alice.join();
    EXPECT_EQ(aliceReply, PipeResponse::ok());
    EXPECT_EQ(shownTunnels(t, "bob"), (std::vector<std::string>{"own", "wide"}));

    aliceDone = false;
    std::thread aliceDown([&] {
        aliceReply = t.disconnect("alice", "wide");
        aliceDone = true;
    });
    ASSERT_TRUE(teardown.entered());
    // Still up until it is down.
    EXPECT_EQ(shownTunnels(t, "bob"), (std::vector<std::string>{"own", "wide"}));
    EXPECT_EQ(t.disconnect("bob", "own"), PipeResponse::ok());
    EXPECT_EQ(shownTunnels(t, "bob"), std::vector<std::string>{"wide"});
    // A second disconnect of the same tunnel waits for the first and finds
    // nothing left to take down.
    PipeResponse again;
    std::thread second([&] { again = t.disconnect("alice", "wide"); });
    EXPECT_FALSE(aliceDone);

    teardown.open();
    aliceDown.join();
    second.join();
    EXPECT_EQ(aliceReply, PipeResponse::ok());
    EXPECT_EQ(again, PipeResponse::fail("Tunnel 'wide' is not active."));
    EXPECT_EQ(shownTunnels(t, "bob"), std::vector<std::string>{});
    EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
    EXPECT_TRUE(t.markers().empty());
}

// The public address is looked up before the tunnel exists, with its own
// time-out, and before the bring-up holds anything: a service that does not
// answer holds no other account's command, and the connects that come
// meanwhile share the one lookup under way instead of queueing behind it, so
// each waits at most its time-out.
TEST_F(LanesTest, APublicAddressServiceThatStallsCostsAConnectAtMostItsTimeOut) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "wide", test::profileText("10.1.0.0/24"), false);
    t.rig.configs.saveConfig("bob", "own", test::profileText("10.2.0.0/24", "10.0.0.3/32"), false);
    ts::Behaviour once = ts::Behaviour::stall();
    once.times = 1;
    t.rig.server->script("/ip", once);
    PipeResponse aliceReply;
    std::thread alice([&] { aliceReply = t.connect("alice", "wide"); });
    ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/ip").empty(); }));
    EXPECT_EQ(shownTunnels(t, "bob"), std::vector<std::string>{});
    EXPECT_EQ(t.requests("set=1"), 0);
    t.mode("normal", "utun8");
    const auto bobAsked = std::chrono::steady_clock::now();
    EXPECT_EQ(t.connect("bob", "own"), PipeResponse::ok());
    // Well under a second lookup's time-out after alice's, never a second one
    // after it.
    EXPECT_LT(std::chrono::steady_clock::now() - bobAsked, std::chrono::seconds(9));
    t.mode("normal", "utun9");
    alice.join();
    t.rig.server->releaseStalls();
    EXPECT_EQ(aliceReply, PipeResponse::ok());
    EXPECT_EQ(t.rig.server->requestsTo("/ip").size(), 1u);
    EXPECT_EQ(shownTunnels(t, "bob"), (std::vector<std::string>{"own", "wide"}));
    EXPECT_EQ(t.disconnect("alice", "wide"), PipeResponse::ok());
    EXPECT_EQ(t.disconnect("bob", "own"), PipeResponse::ok());
}

// Whichever comes first, a delete and a connect of one profile never leave a
// tunnel running with no profile behind it.
TEST_F(LanesTest, ADeleteAndAConnectOfOneProfileAreOneAfterTheOther) {
    struct Case {
        const char* name;
        bool connectFirst;
    } cases[] = {{"connect, then delete", true}, {"delete, then connect", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelRig t(true);
        t.rig.configs.saveConfig("alice", "work", test::profileWithDns("10.1.0.0/24"), false);
        Gate teardown;
        t.rig.network.before = [&](const std::string& call) {
            if (call == "remove-dns utun7") teardown.pass();
        };
        PipeResponse connected, deleted;
        const auto deleteIt = [&] { deleted = t.rig.dispatch(named(CommandType::deleteProfile, "work"), "alice"); };
        if (c.connectFirst) {
            // The connect waits for the public address, its profile read.
            teardown.open();
            t.rig.server->script("/ip", ts::Behaviour::stall());
            std::thread connect([&] { connected = t.connect("alice", "work"); });
            ASSERT_TRUE(test::eventually([&] { return !t.rig.server->requestsTo("/ip").empty(); }));
            std::thread remove(deleteIt);
            t.rig.server->releaseStalls();
            connect.join();
            remove.join();
            EXPECT_EQ(connected, PipeResponse::ok());
        } else {
            // The delete takes the running tunnel down; the connect comes
            // while it does.
            std::thread bringUp([&] { connected = t.connect("alice", "work"); });
            bringUp.join();
            ASSERT_EQ(connected, PipeResponse::ok());
            std::thread remove(deleteIt);
            ASSERT_TRUE(teardown.entered());
            std::thread connect([&] { connected = t.connect("alice", "work"); });
            teardown.open();
            remove.join();
            connect.join();
            EXPECT_EQ(connected, PipeResponse::fail("Profile 'work' not found."));
        }
        EXPECT_EQ(deleted, PipeResponse::ok());
        EXPECT_TRUE(t.rig.configs.profiles("alice").empty());
        EXPECT_FALSE(t.rig.state.isConnected("work"));
        EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
        EXPECT_TRUE(t.markers().empty());
    }
}

} // namespace
} // namespace tessaron
