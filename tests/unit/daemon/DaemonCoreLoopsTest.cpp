// The background loops in virtual time: the manual clock moves only when a
// test says so, and each pause ends when the clock passes it.
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "base/Log.h"
#include "daemon/StatusReply.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using Offsets = std::vector<std::chrono::steady_clock::duration>;

TEST(SyncTimings, HeartbeatPausesSaturate) {
    const SyncTimings t;
    EXPECT_EQ(t.heartbeatPause(1), 60s);
    EXPECT_EQ(t.heartbeatPause(0), 60s);
    EXPECT_EQ(t.heartbeatPause(StatusReply::maxHeartbeatIntervalMinutes),
              std::chrono::steady_clock::duration::max());
    EXPECT_EQ(t.heartbeatPause(INT64_MAX), std::chrono::steady_clock::duration::max());
    const auto now = std::chrono::steady_clock::time_point(1000h);
    EXPECT_EQ(saturatingAdd(now, std::chrono::steady_clock::duration::max()),
              std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(saturatingAdd(now, 5s), now + 5s);
}

TEST(BackgroundLoops, WithoutAServerTheyOnlyLookAgainEveryThreeSeconds) {
    test::CoreRig rig(false);
    LogCapture logs;
    const auto start = rig.clock.steadyNow();
    rig.core.startLoops();
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{5s, 10s, 60s}));

    rig.waiter.advance(5s);
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{8s, 10s, 60s}));
    rig.waiter.advance(5s);
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{13s, 13s, 60s}));
    EXPECT_EQ(rig.state.isBackendReachable(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());

    // The update check runs whether or not a server is configured (here at
    // 61 s, the first step past 60 s).
    for (int i = 0; i < 17; ++i) {
        rig.waiter.advance(3s);
        ASSERT_TRUE(rig.waiter.waitForPauses(3));
    }
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{64s, 64s, 3661s}));
    EXPECT_FALSE(rig.state.getUpdateAvailable());

    // Stopping ends every loop, and nothing starts again.
    rig.core.stopLoops();
    ASSERT_TRUE(rig.waiter.waitForPauses(0));
    rig.waiter.advance(3600s);
    EXPECT_TRUE(rig.waiter.waitForPauses(0));
}

TEST(BackgroundLoops, PacedByTheServer) {
    ts::ServerOptions serverOptions;
    serverOptions.pollHold = 30s;
    test::CoreRig rig(true, serverOptions);
    rig.server->setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}});
    const auto start = rig.clock.steadyNow();
    auto polls = [&] { return rig.server->requestsTo("/api/clients/poll"); };
    rig.core.startLoops();
    ASSERT_TRUE(rig.waiter.waitForPauses(3));

    // The first heartbeat at 5 s; its reply sets the pause after it.
    rig.waiter.advance(5s);
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{10s, 60s, 65s}));
    ASSERT_EQ(rig.server->requestsTo("/api/clients/register").size(), 1u);
    EXPECT_TRUE(rig.state.isRegistrationActive());

    // The first poll at 10 s, held by the server, says the app is running.
    rig.state.markAppSeen();
    rig.waiter.advance(5s);
    ASSERT_TRUE(rig.server->waitForHeldPolls(1, 30s));
    ASSERT_TRUE(rig.waiter.waitForPauses(2));
    EXPECT_EQ(polls().at(0).target,
              "/api/clients/poll?clientKey=" + rig.state.clientId().upperText() + "&trayRunning=true");

    // A reply is applied and the next poll follows at once, with no pause.
    rig.server->pushPollReply(json{{"IsActive", false}, {"HeartbeatIntervalMinutes", 3}});
    ASSERT_TRUE(test::eventually([&] { return polls().size() == 2; }));
    ASSERT_TRUE(rig.server->waitForHeldPolls(1, 30s));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{60s, 65s}));
    EXPECT_FALSE(rig.state.isRegistrationActive());
    EXPECT_EQ(rig.state.getHeartbeatInterval(), 3);

    // A failed poll marks the server unreachable and is retried after 15 s,
    // by when the app no longer counts as running.
    rig.server->script("/api/clients/poll", ts::Behaviour::respond(500, "{}"));
    rig.server->pushPollReply(json::object());
    ASSERT_TRUE(test::eventually([&] { return polls().size() == 3; }));
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{25s, 60s, 65s}));
    EXPECT_EQ(rig.state.isBackendReachable(), false);
    rig.waiter.advance(15s); // 25 s
    ASSERT_TRUE(test::eventually([&] { return polls().size() == 4; }));
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{40s, 60s, 65s}));
    EXPECT_EQ(polls().at(3).target,
              "/api/clients/poll?clientKey=" + rig.state.clientId().upperText() + "&trayRunning=false");

    // The second heartbeat at 65 s; the interval its own reply sets applies
    // to the pause after it.
    rig.server->setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 2}});
    rig.server->clearScripts();
    rig.waiter.advance(15s); // 40 s: the poll retry, now held again
    ASSERT_TRUE(rig.server->waitForHeldPolls(1, 30s));
    ASSERT_TRUE(rig.waiter.waitForPauses(2));
    rig.waiter.advance(25s); // 65 s: the update check (late) and the heartbeat
    ASSERT_TRUE(test::eventually([&] { return rig.server->requestsTo("/api/clients/register").size() == 2; }));
    ASSERT_TRUE(test::eventually([&] { return rig.waiter.deadlinesFrom(start) == Offsets{185s, 3665s}; }))
        << "the heartbeat after 2 minutes, the update check an hour on";
}

TEST(BackgroundLoops, AnAbsurdIntervalNeverEndsThePause) {
    for (const json interval : {json(307445734), json(1e12), json(INT64_MAX)}) {
        test::CoreRig rig(true);
        rig.server->setStatusReply({{"HeartbeatIntervalMinutes", interval}});
        rig.server->script("/api/clients/poll", ts::Behaviour::respond(500, "{}"));
        const auto start = rig.clock.steadyNow();
        rig.core.startLoops();
        ASSERT_TRUE(rig.waiter.waitForPauses(3));
        rig.waiter.advance(5s);
        ASSERT_TRUE(rig.waiter.waitForPauses(3));
        EXPECT_EQ(rig.waiter.deadlinesFrom(start), (Offsets{10s, 60s, std::chrono::steady_clock::duration::max()}))
            << interval;
        // Nothing wraps around: far in the future the heartbeat still waits.
        rig.waiter.advance(24h * 365 * 100);
        ASSERT_TRUE(rig.waiter.waitForPauses(3));
        EXPECT_EQ(rig.server->requestsTo("/api/clients/register").size(), 1u);
        rig.core.stopLoops();
        ASSERT_TRUE(rig.waiter.waitForPauses(0));
    }
}

} // namespace
} // namespace tessaron
