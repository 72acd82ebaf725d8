// The reaction to network changes and wake, in virtual time, with the
// platform's watchers replaced by stand-ins the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FakeMonitors.h"
#include "TunnelRig.h"
#include "daemon/AutoConnectConfig.h"
#include "base/Log.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using Offsets = std::vector<std::chrono::steady_clock::duration>;
namespace ts = tessaron::testserver;

// Both lines are matched whole, by count and by contains, not as substrings.
constexpr const char* kWakeLine = "System woke from sleep — re-verifying tunnels";
constexpr const char* kConnectLine = "Auto-connect: outside trusted network, connecting";

// Returns at once; running it on the strand finishes only after everything posted ahead of it,
// which is what settle relies on.
asio::awaitable<void> nothing() { co_return; }

// Counts the captured lines whose message equals line exactly.
size_t count(const LogCapture& logs, std::string_view line) {
    const auto lines = logs.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.message == line; }));
}

// The core with stand-in watchers, and an auto-connect policy that wants a
// tunnel on every network this machine can be on.
class NetworkChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.autoConnect.updateFromBackend(false, true, std::nullopt, {test::kNoLocalNetwork});
        // The origin is read before any pause starts, so pauses() gives offsets from the start of
        // the test.
        origin = rig.clock.steadyNow();
    }
    // The raw pointers are kept after ownership passes to the core, so the tests can drive the
    // watchers; with powerRegisters false, power registration fails.
    void watch(bool powerRegisters = true) {
        paths = new test::FakePathMonitor;
        power = new test::FakePowerEvents(powerRegisters);
        rig.core.startNetworkMonitor(std::unique_ptr<platform::PathMonitor>(paths));
        rig.core.startPowerMonitor(std::unique_ptr<platform::PowerEvents>(power));
    }
    // What the core has started on its strand so far has run.
    void settle() { rig.run(nothing()); }
    Offsets pauses() { return rig.waiter.deadlinesFrom(origin); }
    // The reaction has ended when a new trigger starts a new one.
    bool aNewWakeReacts() {
        // A wake that comes while a reaction is running only logs, so a pause that appears after a
        // wake shows the earlier reaction has ended.
        return test::eventually([&] {
            power->wake();
            settle();
            return !pauses().empty();
        });
    }

    LogCapture logs;
    test::CoreRig rig{false};
    test::FakePathMonitor* paths = nullptr;
    test::FakePowerEvents* power = nullptr;
    std::chrono::steady_clock::time_point origin;
};

TEST_F(NetworkChangeTest, AWakeReactsAfterItsPauseAndAWakeMeanwhileOnlyLogs) {
    watch();
    EXPECT_TRUE(logs.contains("PowerMonitor: registered for sleep/wake"));
    power->wake();
    // The first wake logs once and starts a 5 s pause before the reaction.
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    EXPECT_EQ(pauses(), Offsets{5s});
    EXPECT_EQ(count(logs, kWakeLine), 1u);

    power->wake();
    ASSERT_TRUE(test::eventually([&] { return count(logs, kWakeLine) == 2; }));
    settle();
    // The second wake is logged but adds no pause, and no auto-connect line appears yet.
    EXPECT_EQ(pauses(), Offsets{5s});
    EXPECT_FALSE(logs.containsPart("Auto-connect"));

    rig.waiter.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return logs.contains(kConnectLine); }));
    EXPECT_TRUE(aNewWakeReacts());
}

TEST_F(NetworkChangeTest, PathUpdatesReactThreeSecondsAfterTheBurstAndShareTheFlagWithWake) {
    watch();
    // The first update only describes the path.
    paths->update();
    settle();
    // Only this second update starts the 3 s pause.
    paths->update();
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    EXPECT_EQ(pauses(), Offsets{3s});
    rig.waiter.advance(3s);
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    // After the 3 s pause, the reaction's own 5 s pause runs, so it ends at 8 s from the origin.
    EXPECT_EQ(pauses(), Offsets{8s});

    // A wake while that reaction runs is logged and dropped.
    power->wake();
    ASSERT_TRUE(test::eventually([&] { return logs.contains(kWakeLine); }));
    settle();
    // The wake during that reaction starts no pause of its own.
    EXPECT_EQ(pauses(), Offsets{8s});

    rig.waiter.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return logs.contains(kConnectLine); }));
    EXPECT_TRUE(aNewWakeReacts());
}

TEST_F(NetworkChangeTest, AFailedPowerRegistrationIsLoggedAndNetworkChangesStillReact) {
    watch(false);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.error && l.message == "PowerMonitor: IORegisterForSystemPower failed";
    }));
    EXPECT_FALSE(logs.contains("PowerMonitor: registered for sleep/wake"));

    // The path reaction runs as before: a 3 s pause, then 5 s, then the auto-connect line.
    paths->update();
    paths->update();
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    rig.waiter.advance(3s);
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    rig.waiter.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return logs.contains(kConnectLine); }));
}

TEST_F(NetworkChangeTest, APathThatCannotBeWatchedIsLoggedAndWakeStillReacts) {
    rig.core.startNetworkMonitor(std::make_unique<test::FailingPathMonitor>());
    power = new test::FakePowerEvents;
    rig.core.startPowerMonitor(std::unique_ptr<platform::PowerEvents>(power));
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        // The message includes the text of strerror(EMFILE), so it is compared as built here
        // rather than as a fixed string.
        return l.error && l.message == "NetworkMonitor: could not watch the network: routing socket: " +
                                           std::string(std::strerror(EMFILE));
    }));
    power->wake();
    ASSERT_TRUE(rig.waiter.waitForPauses(1));
    rig.waiter.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return logs.contains(kConnectLine); }));
}

TEST_F(NetworkChangeTest, StoppedWatchersReportNothing) {
    watch();
    rig.core.stopMonitors();
    paths->update();
    paths->update();
    power->wake();
    settle();
    // After stopMonitors, neither path updates nor a wake produce any pause or wake line.
    EXPECT_EQ(pauses(), Offsets{});
    EXPECT_FALSE(logs.contains(kWakeLine));
}

// The whole reaction through the tunnel engine: the re-verification comes
// first and takes down a tunnel whose gateway fell silent; the auto-connect
// action then finds it down and brings it up again under its own label.
TEST(NetworkChangeReaction, VerifiesTunnelsAgainBeforeTheAutoConnectAction) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    test::TunnelRig t(true);
    const std::string profile = test::profileText("10.1.0.0/24");
    t.rig.configs.saveConfig("alice", "corp", profile, false);
    // Saving under AutoConnect as well lets the auto-connect action bring up "corp" under that
    // label, which the entry's user check below confirms.
    t.rig.configs.saveConfig("AutoConnect", "corp", profile, false);
    t.rig.state.setServerProfileName("corp");
    t.rig.state.setServerGateway("127.0.0.1", t.rig.server->gatewayPort());
    ASSERT_EQ(t.connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(t.advanceUntil([&] { return t.rig.state.isVerifiedViaGateway("corp"); }));
    t.rig.autoConnect.updateFromBackend(false, true, std::nullopt, {test::kNoLocalNetwork});
    // The gateway now answers 503, so the re-verification after the wake finds it unreachable.
    t.rig.server->scriptGateway(ts::Behaviour::respond(503, ""));

    LogCapture logs;
    auto* power = new test::FakePowerEvents;
    t.rig.core.startPowerMonitor(std::unique_ptr<platform::PowerEvents>(power));
    power->wake();
    ASSERT_TRUE(t.advanceUntil([&] { return logs.contains(kConnectLine); }));
    ASSERT_TRUE(test::eventually([&] { return t.rig.state.isConnected("corp"); }));
    EXPECT_EQ(t.rig.state.entry("corp")->user, "AutoConnect");

    std::vector<std::string> order;
    // Only the wake, re-verify and auto-connect lines are kept, in log order, to check that
    // re-verification comes before the action.
    for (const LogLine& line : logs.lines())
        if (line.message == kWakeLine || line.message.starts_with("Re-verify:") || line.message == kConnectLine)
            order.push_back(line.message);
    EXPECT_EQ(order, (std::vector<std::string>{
                         kWakeLine, "Re-verify: tunnel 'corp' gateway unreachable after network change — disconnecting",
                         kConnectLine}));
    EXPECT_EQ(t.disconnect("alice", "corp"), PipeResponse::ok());
}

} // namespace
} // namespace tessaron
