/*
 * Unit tests of DaemonState: its tunnel entries, primary-tunnel choice, status snapshot, app-seen
 * window, registration time, heartbeat floor, gateway probe and remote LAN ranges, plus the
 * iso8601Utc formatter. Each test gets a fresh state built from a random id, false and a
 * ManualClock. The clock moves only on advance(), so every expected timestamp is the clock's start
 * plus the advances made. Calls within a test run in order, and later checks depend on the earlier
 * setters.
 */
#include "daemon/DaemonState.h"

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

class DaemonStateTest : public ::testing::Test {
protected:
    test::ManualClock clock;
    Uuid id = Uuid::random();
    // Declared after clock and id, so both are initialised before the state is built, since
    // members are initialised in declaration order.
    DaemonState state{id, false, clock};
};

TEST_F(DaemonStateTest, FreshInstance) {
    EXPECT_EQ(state.clientId(), id);
    EXPECT_FALSE(state.isConnected());
    EXPECT_FALSE(state.isConnected(std::string("a")));
    EXPECT_FALSE(state.primaryTunnel());
    EXPECT_FALSE(state.isAppRunning());
    EXPECT_FALSE(state.isBackendReachable());
    EXPECT_EQ(state.getHeartbeatInterval(), 5);
    EXPECT_FALSE(state.isRegistrationActive());
    EXPECT_FALSE(state.isAllowedToConnect());
    // No time has passed, so the check time is still the clock's starting time.
    EXPECT_EQ(state.lastChecked(), clock.wallNow());
    EXPECT_FALSE(state.getUpdateAvailable());
    EXPECT_FALSE(state.getSkipConnectivityCheck());
    EXPECT_TRUE(state.allConnected().empty());

    state.setServerProfileName("srv");
    state.setServerGateway("10.0.0.1", 1);
    // Clearing the address while keeping a port leaves no probe target, even though the profile
    // name matches.
    state.setServerGateway(std::nullopt, 8443);
    EXPECT_FALSE(state.gatewayProbe("srv"));
    state.setServerGateway("10.0.0.1", 8443);
    EXPECT_EQ(state.gatewayProbe("srv"), (GatewayProbeTarget{"10.0.0.1", 8443}));

    const TunnelStatus snapshot = state.buildStatusSnapshot("alice");
    // Registration reads as false rather than unknown from the start, while backend reachability
    // stays empty.
    EXPECT_EQ(snapshot.registrationIsActive, std::optional<bool>(false));
    EXPECT_FALSE(snapshot.backendReachable);
    EXPECT_FALSE(snapshot.isConnected);
    EXPECT_FALSE(snapshot.tunnelName);
}

TEST_F(DaemonStateTest, TunnelEntriesAndVerification) {
    // Verifying a tunnel that was never connected creates no entry.
    state.setVerified("ghost", true);
    EXPECT_FALSE(state.isConnected(std::string("ghost")));
    EXPECT_FALSE(state.isVerifiedViaGateway("ghost"));

    state.setConnected("office", "alice");
    EXPECT_TRUE(state.isConnected());
    EXPECT_TRUE(state.isConnected(std::string("office")));
    state.setVerified("office", true);
    state.setUnverified("office");
    EXPECT_TRUE(state.isVerifiedViaGateway("office")) << "unverifying keeps the way it was verified";
    auto primary = state.primaryTunnel();
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->first, "office");
    // The entry holds the user, the connection time, a verified flag that setUnverified cleared,
    // and the via-gateway flag that it left set.
    EXPECT_EQ(primary->second, (TunnelEntry{"alice", clock.wallNow(), false, true}));

    clock.advance(60s);
    // The entry for the same name is rebuilt, with the new user, a time 60 s later and both flags
    // cleared.
    state.setConnected("office", "bob"); // replaces, flags reset
    primary = state.primaryTunnel();
    EXPECT_EQ(primary->second, (TunnelEntry{"bob", clock.wallNow(), false, false}));

    state.setDisconnected("office");
    // A second disconnect of a name already gone changes nothing.
    state.setDisconnected("office");
    EXPECT_FALSE(state.isConnected());
}

TEST_F(DaemonStateTest, PrimaryTunnelPrefersTheRequestThenTheServerProfile) {
    state.setConnected("a-first", "alice");
    state.setConnected("m-server", "AutoConnect");
    state.setConnected("z-last", "bob");
    EXPECT_EQ(state.primaryTunnel()->first, "a-first");
    state.setServerProfileName("m-server");
    EXPECT_EQ(state.primaryTunnel()->first, "m-server");
    EXPECT_EQ(state.primaryTunnel(std::string("z-last"))->first, "z-last");
    // A requested name that is not connected falls back to the server profile's tunnel.
    EXPECT_EQ(state.primaryTunnel(std::string("missing"))->first, "m-server");
    state.setServerProfileName("M-SERVER"); // names are matched exactly
    // The profile name no longer matches any tunnel, so the choice returns to a-first.
    EXPECT_EQ(state.primaryTunnel()->first, "a-first");
}

TEST_F(DaemonStateTest, SnapshotDescribesTheServerProfilesTunnel) {
    state.setConnected("home", "alice");
    // The false argument records the tunnel as verified but not through the gateway, as the home
    // row below shows.
    state.setVerified("home", false);
    clock.advance(5s);
    state.setConnected("corp", "bob");
    state.setServerProfileName("corp");
    state.setUpdateAvailable(true);
    state.setBackendReachable(true);
    state.updateRegistration(true);
    state.setMfaState(MfaState{true, "https://auth", "2025-03-02T00:00:00Z", true, "otpauth://x", 42});

    const TunnelStatus s = state.buildStatusSnapshot("carol");
    EXPECT_TRUE(s.isConnected);
    EXPECT_EQ(s.tunnelName, "corp");
    EXPECT_EQ(s.connectedUser, "bob");
    EXPECT_EQ(s.connectedSince, "2025-03-01T08:15:35Z");
    // The snapshot's verified flag follows the primary tunnel (corp, not yet verified), not the
    // verified home tunnel.
    EXPECT_FALSE(s.isVerified);
    ASSERT_EQ(s.connectedTunnels.size(), 2u);
    // corp connected five seconds after home, so its connectedSince is five seconds later. It is
    // listed first and home second.
    EXPECT_EQ(s.connectedTunnels[0], (ConnectedTunnelInfo{"corp", false, "bob", "2025-03-01T08:15:35Z"}));
    EXPECT_EQ(s.connectedTunnels[1], (ConnectedTunnelInfo{"home", true, "alice", "2025-03-01T08:15:30Z"}));
    EXPECT_EQ(s.registrationIsActive, std::optional<bool>(true));
    EXPECT_TRUE(s.updateAvailable);
    EXPECT_EQ(s.backendReachable, std::optional<bool>(true));
    EXPECT_TRUE(s.mfaRequired);
    EXPECT_EQ(s.mfaAuthorizeUrl, "https://auth");
    EXPECT_EQ(s.mfaSessionExpiresAt, "2025-03-02T00:00:00Z");
    EXPECT_TRUE(s.mfaEnrollmentOpen);
    EXPECT_EQ(s.mfaEnrollmentUri, "otpauth://x");
    EXPECT_EQ(s.mfaApproveNumber, 42);
    // Left to the user-specific half of the status.
    EXPECT_TRUE(s.availableProfiles.empty());
    EXPECT_FALSE(s.backendUrl);
    EXPECT_FALSE(s.autoConnectEnabled);
}

TEST_F(DaemonStateTest, AppCountsAsRunningForFifteenSeconds) {
    state.markAppSeen();
    EXPECT_TRUE(state.isAppRunning());
    clock.advance(14s);
    EXPECT_TRUE(state.isAppRunning());
    clock.advance(1s);
    // At exactly 15 s after markAppSeen the app no longer counts as running, while 14 s still did.
    EXPECT_FALSE(state.isAppRunning());
}

TEST_F(DaemonStateTest, RegistrationAnswerMovesTheCheckTime) {
    // The answer comes 90 s in, so lastChecked must move from the start time to the answer's time.
    clock.advance(90s);
    state.updateRegistration(true);
    EXPECT_TRUE(state.isAllowedToConnect());
    EXPECT_EQ(state.lastChecked(), clock.wallNow());
}

TEST_F(DaemonStateTest, HeartbeatIntervalIsAtLeastOneMinute) {
    // Zero, negative values and INT64_MIN are stored as 1, and anything from 1 up is kept
    // unchanged, with no overflow at INT64_MAX.
    for (auto [given, stored] : {std::pair<int64_t, int64_t>{0, 1}, {-7, 1}, {INT64_MIN, 1}, {1, 1}, {30, 30},
                                 {INT64_MAX, INT64_MAX}}) {
        state.setHeartbeatInterval(given);
        EXPECT_EQ(state.getHeartbeatInterval(), stored) << given;
    }
}

TEST_F(DaemonStateTest, ServerGateway) {
    state.setServerGateway("", 9000);
    state.setServerProfileName("srv");
    EXPECT_FALSE(state.gatewayProbe("srv")) << "an empty address is no address";
    state.setServerGateway("10.1.0.1", 9000);
    EXPECT_EQ(state.gatewayProbe("srv"), (GatewayProbeTarget{"10.1.0.1", 9000}));
    // The profile name is matched case-sensitively, as in primaryTunnel.
    EXPECT_FALSE(state.gatewayProbe("SRV"));
    EXPECT_FALSE(state.gatewayProbe("other"));
    state.setServerProfileName(std::nullopt);
    // Without a server profile name there is nothing to match, so no probe target is returned.
    EXPECT_FALSE(state.gatewayProbe("srv"));
}

TEST_F(DaemonStateTest, RemoteLanRangesAreReplacedWhole) {
    // The entry with an empty name is dropped, and of the three entries for A the last one, Y,
    // wins.
    state.setRemoteLanCidrs({{"", {"10.0.0.0/8"}}, {"A", {}}, {"A", {"X"}}, {"A", {"Y"}}});
    EXPECT_EQ(state.getRemoteLanCidrs("A"), std::vector<std::string>{"Y"});
    EXPECT_TRUE(state.getRemoteLanCidrs("").empty());
    // Each call replaces the whole map, so A disappears once only B is given.
    state.setRemoteLanCidrs({{"B", {"192.168.0.0/16", "172.16.0.0/12"}}});
    EXPECT_TRUE(state.getRemoteLanCidrs("A").empty());
    EXPECT_EQ(state.getRemoteLanCidrs("B").size(), 2u);
    state.setRemoteLanCidrs({});
    EXPECT_TRUE(state.getRemoteLanCidrs("B").empty());
}

TEST(Iso8601Utc, WholeSecondsInUtc) {
    using namespace std::chrono;
    EXPECT_EQ(iso8601Utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // Whole seconds only: the 999 ms are dropped, not rounded up.
    EXPECT_EQ(iso8601Utc(sys_days{year{2025} / 3 / 1} + hours(8) + minutes(15) + seconds(30) + milliseconds(999)),
              "2025-03-01T08:15:30Z");
    // One millisecond before the epoch floors to the previous second instead of truncating toward
    // zero.
    EXPECT_EQ(iso8601Utc(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59Z");
}

} // namespace
} // namespace tessaron
