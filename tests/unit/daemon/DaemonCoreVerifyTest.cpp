// Verification after a connect and re-verification of running tunnels, in
// virtual time: the gateway probe against the test server's gateway
// listener, the handshake age from the stand-in's control socket.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeMonitors.h"
#include "TunnelRig.h"
#include "base/Log.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::TunnelRig;

// Each test gets a TunnelRig with alice's profile corp saved. Tests that touch the server gateway
// point it at the test server first.
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs only as root; otherwise every test here is skipped before the rig is built.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
        t = std::make_unique<TunnelRig>(true);
        t->rig.configs.saveConfig("alice", "corp", test::profileText("10.1.0.0/24"), false);
    }
    void TearDown() override {
        // Takes corp down if a test left it up, so a test that stops early does not leave its
        // tunnel's process running.
        if (t && t->rig.state.isConnected("corp")) t->disconnect("alice", "corp");
    }

    // corp is the server's profile, with its gateway on the test server.
    void serverGateway() {
        t->rig.state.setServerProfileName("corp");
        t->rig.state.setServerGateway("127.0.0.1", t->rig.server->gatewayPort());
    }
    size_t probes() const { return t->rig.server->requestsTo("/health").size(); }
    // False when corp has no entry at all, as well as when it is not verified.
    bool verified() const {
        const auto entry = t->rig.state.entry("corp");
        return entry && entry->verified;
    }
    // Runs a re-verification to its end while virtual time moves on.
    void reverify() {
        // rig.run blocks until the pass ends, so the pass runs on its own thread. This thread
        // meanwhile moves virtual time on until done is set; the pass is joined afterwards.
        std::atomic<bool> done{false};
        std::thread pass([&] {
            t->rig.run(t->rig.core.reverifyActiveTunnels());
            done = true;
        });
        EXPECT_TRUE(t->advanceUntil([&] { return done.load(); }));
        pass.join();
    }

    std::unique_ptr<TunnelRig> t;
};

TEST_F(VerifyTest, SkippedCheckVerifiesAtOnceWithoutAnyProbe) {
    serverGateway();
    // Verified at once by the skip setting alone: no /health probe and no "get=1" handshake
    // reading.
    t->rig.state.setSkipConnectivityCheck(true);
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(test::eventually([&] { return verified(); }));
    EXPECT_FALSE(t->rig.state.isVerifiedViaGateway("corp"));
    EXPECT_EQ(probes(), 0u);
    EXPECT_EQ(t->requests("get=1"), 0);
}

TEST_F(VerifyTest, GatewayAnsweringOnTheSecondProbe) {
    serverGateway();
    ts::Behaviour down = ts::Behaviour::respond(503, "");
    // The gateway answers 503 only for the first probe. The second probe succeeds, giving exactly
    // two probes, gateway verification and no handshake reading.
    down.times = 1;
    t->rig.server->scriptGateway(down);
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return verified(); }));
    EXPECT_TRUE(t->rig.state.isVerifiedViaGateway("corp"));
    EXPECT_EQ(probes(), 2u);
    EXPECT_EQ(t->requests("get=1"), 0);
}

TEST_F(VerifyTest, SilentGatewayFallsBackToAFreshHandshake) {
    serverGateway();
    // The gateway never answers, so verification must fall back to the handshake, set here to 10 s
    // old.
    t->rig.server->scriptGateway(ts::Behaviour::respond(503, ""));
    t->handshakeAt(t->wallEpoch() - 10);
    const auto start = t->rig.clock.steadyNow();
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return verified(); }));
    EXPECT_FALSE(t->rig.state.isVerifiedViaGateway("corp"));
    // The handshake is read only once the gateway's window has passed.
    EXPECT_GE(t->rig.clock.steadyNow() - start, 15s);
    EXPECT_GE(probes(), 2u);
    // The handshake is read exactly once, after the probes have failed for the whole window.
    EXPECT_EQ(t->requests("get=1"), 1);
}

TEST_F(VerifyTest, HandshakeAge) {
    struct Case {
        const char* name;
        std::optional<int64_t> age; // none: no handshake yet (0)
        bool verifies;
    } cases[] = {
        {"179 s old", 179, true},
        {"1 s old", 1, true},
        {"180 s old", 180, false},
        {"no handshake yet", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t->handshakeAt(c.age ? t->wallEpoch() - *c.age : 0);
        const int before = t->requests("get=1");
        ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
        // The first reading comes at once, before virtual time moves on.
        ASSERT_TRUE(test::eventually([&] { return t->requests("get=1") > before; }));
        // A profile that is not the server's is never probed; the handshake
        // is read at most five times.
        EXPECT_TRUE(t->advanceUntil([&] { return verified() || t->requests("get=1") - before == 5; }));
        // Passing 20 s more after the wait lets any further reading appear, so the counts checked
        // below are final: one reading when verified, five when not.
        t->passTime(20s);
        EXPECT_EQ(verified(), c.verifies);
        EXPECT_EQ(t->requests("get=1") - before, c.verifies ? 1 : 5);
        // serverGateway() is not called here, so corp is not the server's profile and is never
        // probed.
        EXPECT_EQ(probes(), 0u);
        EXPECT_EQ(t->disconnect("alice", "corp"), PipeResponse::ok());
    }
}

TEST_F(VerifyTest, ReverifyTakesDownAGatewayVerifiedTunnelWhoseGatewayFalls) {
    serverGateway();
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return t->rig.state.isVerifiedViaGateway("corp") && verified(); }));
    ASSERT_TRUE(test::eventually([&] { return t->rig.server->requestsTo("/api/clients/event").size() == 1; }));

    // The gateway falls silent while the handshake is fresh. The tunnel still goes down, because
    // it was verified through the gateway.
    t->rig.server->scriptGateway(ts::Behaviour::respond(503, ""));
    t->handshakeAt(t->wallEpoch());
    LogCapture logs;
    reverify();
    EXPECT_TRUE(logs.contains("Re-verify: tunnel 'corp' gateway unreachable after network change — disconnecting"));
    EXPECT_FALSE(t->rig.state.isConnected("corp"));
    EXPECT_TRUE(test::eventually([&] { return t->fake.running().empty(); }));
    // The teardown reports a second event, a Disconnect for alice's corp, just as a user
    // disconnect would.
    ASSERT_TRUE(test::eventually([&] { return t->rig.server->requestsTo("/api/clients/event").size() == 2; }));
    const json event = json::parse(t->rig.server->requestsTo("/api/clients/event").at(1).body);
    EXPECT_EQ(event["EventType"], "Disconnect");
    EXPECT_EQ(event["Username"], "alice");
    EXPECT_EQ(event["TunnelName"], "corp");
}

// Shutdown ends the probe loop at once; that is no gateway falling silent,
// and no tunnel is stopped or started on the way out.
TEST_F(VerifyTest, ShutdownDuringAReverifyLeavesTheTunnelAsItIs) {
    serverGateway();
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return t->rig.state.isVerifiedViaGateway("corp") && verified(); }));
    ASSERT_TRUE(test::eventually([&] { return t->rig.server->requestsTo("/api/clients/event").size() == 1; }));
    const std::vector<pid_t> running = t->fake.running();
    ASSERT_EQ(running.size(), 1u);
    // A policy that would bring the tunnel straight back up.
    t->rig.configs.saveConfig("AutoConnect", "corp", test::profileText("10.1.0.0/24"), false);
    t->rig.autoConnect.updateFromBackend(false, true, std::nullopt, {test::kNoLocalNetwork});

    t->rig.server->scriptGateway(ts::Behaviour::respond(503, ""));
    LogCapture logs;
    const size_t before = probes();
    // Spawned on the core's strand with a future, so this thread can begin shutdown while the pass
    // is still probing.
    auto pass = asio::co_spawn(t->rig.core.strand(), t->rig.core.reverifyActiveTunnels(), asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return probes() > before; }));
    t->rig.waiter.stop();
    // Thirty seconds of real time is the limit: the pass must end on shutdown and not sit out the
    // probe window.
    ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
    pass.get();
    // Run after shutdown, the auto-connect action must neither log nor touch corp.
    t->rig.run(t->rig.core.autoConnectAction());

    EXPECT_FALSE(logs.containsPart("Re-verify:"));
    EXPECT_FALSE(logs.containsPart("Auto-connect"));
    EXPECT_FALSE(logs.contains("Tunnel 'corp' down"));
    ASSERT_TRUE(t->rig.state.isConnected("corp"));
    EXPECT_EQ(t->rig.state.entry("corp")->user, "alice");
    EXPECT_EQ(t->markers(), std::vector<std::string>{"corp.json"});
    EXPECT_EQ(t->fake.running(), running);
    EXPECT_EQ(t->rig.server->requestsTo("/api/clients/event").size(), 1u);
}

TEST_F(VerifyTest, NoTunnelStartsOrStopsOnceShutdownHasBegun) {
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    t->rig.configs.saveConfig("alice", "home", test::profileText("10.2.0.0/24"), false);
    // Stopping the waiter begins shutdown. After that, connect and disconnect get the same refusal
    // and the running tunnel and its marker stay as they are.
    t->rig.waiter.stop();
    const PipeResponse refused = PipeResponse::fail("The daemon is shutting down.");
    EXPECT_EQ(t->connect("alice", "home"), refused);
    EXPECT_EQ(t->disconnect("alice", "corp"), refused);
    EXPECT_TRUE(t->rig.state.isConnected("corp"));
    EXPECT_FALSE(t->rig.state.isConnected("home"));
    EXPECT_EQ(t->fake.running().size(), 1u);
    EXPECT_EQ(t->markers(), std::vector<std::string>{"corp.json"});
}

TEST_F(VerifyTest, ReverifyChecksAHandshakeVerifiedTunnelByHandshakeAndKeepsIt) {
    serverGateway();
    // With the gateway silent, corp is verified by its handshake, so the re-verify below checks
    // the handshake instead of probing.
    t->rig.server->scriptGateway(ts::Behaviour::respond(503, ""));
    t->handshakeAt(t->wallEpoch());
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return verified(); }));

    reverify();
    EXPECT_TRUE(t->rig.state.isConnected("corp"));
    EXPECT_TRUE(verified());
    // Two readings: one at connect and one in the re-verify pass.
    EXPECT_EQ(t->requests("get=1"), 2);

    // With no fresh handshake it stays up, unverified.
    t->handshakeAt(0);
    reverify();
    EXPECT_TRUE(t->rig.state.isConnected("corp"));
    EXPECT_FALSE(verified());
}

TEST_F(VerifyTest, ReverifyNeverTearsDownANewerRunOfTheTunnel) {
    serverGateway();
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t->advanceUntil([&] { return t->rig.state.isVerifiedViaGateway("corp") && verified(); }));
    t->rig.server->scriptGateway(ts::Behaviour::respond(503, ""));
    t->handshakeAt(t->wallEpoch());

    LogCapture logs;
    std::atomic<bool> done{false};
    std::thread pass([&] {
        t->rig.run(t->rig.core.reverifyActiveTunnels());
        done = true;
    });
    // While the gateway is being asked, the tunnel is started anew.
    const size_t before = probes();
    ASSERT_TRUE(test::eventually([&] { return probes() > before; }));
    // Virtual time moves 1 s while the probe is outstanding. corp is then stopped and started
    // again before the pass ends.
    t->rig.waiter.advance(1s);
    ASSERT_EQ(t->disconnect("alice", "corp"), PipeResponse::ok());
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    EXPECT_TRUE(t->advanceUntil([&] { return done.load(); }));
    pass.join();
    EXPECT_TRUE(t->rig.state.isConnected("corp"));
    // The pass sees a newer run of corp and leaves it alone: no re-verify log line and the tunnel
    // is still up.
    EXPECT_FALSE(logs.containsPart("Re-verify:"));
}

TEST_F(VerifyTest, ReverifyLeavesATunnelWithoutMarkerUnverified) {
    // ghost is counted as connected but has no saved profile marker. The pass neither reads a
    // handshake for it, nor verifies it, nor takes it down.
    t->rig.state.setConnected("ghost", "Unknown");
    t->rig.state.setVerified("ghost", false);
    t->handshakeAt(t->wallEpoch());
    reverify();
    EXPECT_TRUE(t->rig.state.isConnected("ghost"));
    EXPECT_FALSE(t->rig.state.entry("ghost")->verified);
    EXPECT_EQ(t->requests("get=1"), 0);
}

} // namespace
} // namespace tessaron
