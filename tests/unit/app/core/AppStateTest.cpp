/*
 * Drives AppState against a FakeDaemon on a private socket, using two ManualExecutors: one for the
 * IPC worker and one for the main thread. An exchange runs only when a test calls step(). Tests
 * script the daemon's replies, start a command or refresh, and check the published status, error
 * line, LAN-conflict alert, busy profiles, notifications and log lines. A refresh queued after a
 * command shows up as one more pending IPC task, which tests count or clear. The fixture owns the
 * daemon, executors, notifier and log capture that AppState is built over.
 */
#include "app/core/AppState.h"

#include "app/core/AppLog.h"
#include "app/core/PopupViewModel.h"

#include "Eventually.h"
#include "FakeDaemon.h"
#include "ManualExecutor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

namespace {

// Records each notification instead of showing it, so tests can check titles and bodies in order.
struct RecordingNotifier : Notifier {
    std::vector<std::pair<std::string, std::string>> posts;
    void post(const std::string& title, const std::string& body) override { posts.emplace_back(title, body); }
};

// Connected tunnels carry only their names, and isConnected follows from whether any were given.
// Registration defaults to active, and staged defaults to false.
TunnelStatus makeStatus(std::vector<std::string> profiles, std::vector<std::string> connected = {},
                        std::optional<bool> active = true, bool staged = false) {
    TunnelStatus s;
    s.availableProfiles = std::move(profiles);
    for (auto& name : connected) s.connectedTunnels.push_back({name, false, "alice", std::nullopt});
    s.isConnected = !s.connectedTunnels.empty();
    s.registrationIsActive = active;
    s.hasStagedConfig = staged;
    return s;
}

// Wraps a status in a successful reply, the form the status and sync-status exchanges expect.
FakeDaemon::Step statusReply(const TunnelStatus& s) { return FakeDaemon::ok(s.toJson()); }

class AppStateTest : public ::testing::Test {
protected:
    // The daemon listens from the fixture's start, so every exchange finds the socket.
    AppStateTest() { startDaemon(); }

    // emplace lets a test stop the daemon and start a fresh one on the same path.
    void startDaemon() { daemon.emplace(socketPath); }
    void stopDaemon() { daemon.reset(); }

    // One queued exchange, then everything it hands back to the main thread.
    void step() {
        // runAll then delivers every result the exchange posted to the main executor, so the state
        // is settled before the next assertion.
        ASSERT_TRUE(ipc.runOne()) << "no exchange queued";
        main.runAll();
    }

    // Refreshes and applies the given status.
    void deliver(const TunnelStatus& s) {
        // The reply must be scripted before step() runs the refresh, because the daemon takes its
        // next step when it accepts the connection.
        daemon->script(statusReply(s));
        state->refresh(false);
        step();
    }

    std::vector<std::string> requests() const { return daemon->requests(); }

    // Leaves "old" in the error line, with nothing queued.
    void showOldError() {
        // A failed disconnect of another profile sets the error line. Clearing ipc drops the
        // refresh queued after the command, so it cannot consume a later scripted reply.
        daemon->script(FakeDaemon::reply(PipeResponse::fail("old")));
        state->disconnect("other");
        step();
        ASSERT_EQ(state->lastError(), "old");
        ipc.clear();
    }

    // The socket lives in a fresh temporary directory that is removed with the fixture.
    TempDir dir;
    std::string socketPath = dir.path() + "/tessaron.sock";
    std::optional<FakeDaemon> daemon;
    ManualExecutor ipc, main;
    RecordingNotifier notifier;
    AppLogCapture log;
    IpcTimeouts timeouts = [] {
        IpcTimeouts t;
        t.status = 300ms; // so a stalled refresh ends quickly
        return t;
    }();
    // Declared last, so it is destroyed first, before the executors, notifier and daemon it was
    // built over.
    std::unique_ptr<AppState> state =
        std::make_unique<AppState>(IpcClient({socketPath, timeouts}), ipc, main, notifier);
};

TEST_F(AppStateTest, StartsWithDefaults) {
    EXPECT_EQ(state->status(), TunnelStatus{});
    EXPECT_TRUE(state->daemonReachable());
    EXPECT_FALSE(state->lastError());
    EXPECT_FALSE(state->lanConflictMessage());
    EXPECT_TRUE(state->busyProfiles().empty());
}

TEST_F(AppStateTest, FirstEmptyStatusIsSilent) {
    deliver(makeStatus({}, {}, std::nullopt));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(notifier.posts.empty());
    EXPECT_TRUE(state->daemonReachable());
    // Only the plain status request reached the daemon: a status with nothing staged starts no
    // claim.
    EXPECT_EQ(requests(), std::vector<std::string>{R"({"Command":2})"});
}

TEST_F(AppStateTest, StatusChangesAreLoggedAndNewProfilesAnnounced) {
    // The first status with profiles: logged, not announced.
    deliver(makeStatus({"home", "work"}, {"work"}));
    // Names are quoted and kept in the daemon's order, and registration prints as true, false or
    // nil.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               R"(status: active=true profiles=["home", "work"] connected=["work"] staged=false)"});
    EXPECT_TRUE(notifier.posts.empty());

    // The same status again: nothing.
    log.clear();
    deliver(makeStatus({"home", "work"}, {"work"}));
    EXPECT_TRUE(log.lines().empty());

    // Only the order changes: logged, nothing announced.
    deliver(makeStatus({"work", "home"}, {"work"}));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(notifier.posts.empty());

    // A change of the two-factor requirement alone is logged too.
    log.clear();
    TunnelStatus mfa = makeStatus({"work", "home"}, {"work"});
    mfa.mfaRequired = true;
    deliver(mfa);
    EXPECT_EQ(log.lines().size(), 1u);

    // One profile added: exactly one notification.
    log.clear();
    // Only office is absent from the previous profile names, so the single post names it. The
    // emptied connected list and the nil registration show up only in the log line.
    deliver(makeStatus({"work", "home", "office"}, {}, std::nullopt, false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               R"(status: active=nil profiles=["work", "home", "office"] connected=[] staged=false)"});
    ASSERT_EQ(notifier.posts.size(), 1u);
    EXPECT_EQ(notifier.posts[0].first, "New VPN profile");
    EXPECT_EQ(notifier.posts[0].second, "office is ready to connect.");
}

TEST_F(AppStateTest, LogLineEscapesNames) {
    // Quotes and newlines inside names are backslash-escaped, so a name cannot break the line's
    // quoting.
    deliver(makeStatus({"a\"b"}, {"x\ny"}, false));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{R"(status: active=false profiles=["a\"b"] connected=["x\ny"] staged=false)"});
}

// The status is reset to the empty default while the daemon is gone. Its return with the same
// profiles still posts nothing.
TEST_F(AppStateTest, DaemonGoneResetsTheStatusAndItsReturnAnnouncesNothing) {
    deliver(makeStatus({"home", "work"}));
    stopDaemon();
    state->refresh(false);
    step();
    EXPECT_FALSE(state->daemonReachable());
    EXPECT_EQ(state->status(), TunnelStatus{});

    startDaemon();
    deliver(makeStatus({"home", "work"}));
    EXPECT_TRUE(state->daemonReachable());
    EXPECT_TRUE(notifier.posts.empty());
}

// A time-out marks the daemon unreachable but, unlike a daemon that is not running, keeps the last
// status.
TEST_F(AppStateTest, TimedOutRefreshKeepsTheLastStatus) {
    const TunnelStatus last = makeStatus({"home"}, {"home"});
    deliver(last);
    // The stall ends after the 300 ms status time-out set in the fixture.
    daemon->script(FakeDaemon::stall());
    state->refresh(false);
    step();
    EXPECT_FALSE(state->daemonReachable());
    EXPECT_EQ(state->status(), last);
    EXPECT_FALSE(state->lastError()); // a refresh never shows a text
}

TEST_F(AppStateTest, SyncRefreshSendsSyncStatus) {
    daemon->script(statusReply(makeStatus({})));
    state->refresh(true);
    step();
    EXPECT_EQ(requests(), std::vector<std::string>{R"({"Command":7})"});
}

// Three refreshes each report staged profiles, yet only one config-info request ({"Command":4}) is
// made while a claim is in flight.
TEST_F(AppStateTest, StagedProfilesAreClaimedOnceAtATime) {
    const TunnelStatus staged = makeStatus({"home"}, {}, true, true);
    for (int i = 0; i < 3; ++i) {
        daemon->script(statusReply(staged));
        state->refresh(false);
    }
    // The first status starts the claim; it queues behind the other two refreshes.
    for (int i = 0; i < 3; ++i) step();
    // After the three status exchanges only the claim is queued: the second and third staged
    // statuses started no second claim.
    ASSERT_EQ(ipc.pending(), 1u);
    ConfigInfo info{true, std::nullopt, std::nullopt, {"home", "pushed"}};
    daemon->script(FakeDaemon::ok(info.toJson()));
    step();
    // After the claim a refresh follows; the daemon no longer reports staged profiles.
    daemon->script(statusReply(makeStatus({"home", "pushed"})));
    step();
    EXPECT_EQ(ipc.pending(), 0u);

    const auto sent = requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"Command":4})"), 1);
    // Five requests in all: three status refreshes, the one claim and the refresh that follows it.
    EXPECT_EQ(sent.size(), 5u);
    ASSERT_EQ(notifier.posts.size(), 1u);
    EXPECT_EQ(notifier.posts[0].second, "pushed is ready to connect.");
}

TEST_F(AppStateTest, FailedClaimIsSilentAndTriedAgain) {
    const TunnelStatus staged = makeStatus({"home"}, {}, true, true);
    deliver(staged);
    // In order: the first step answers the claim queued by deliver, the second answers the refresh
    // that follows the failed claim.
    daemon->script(FakeDaemon::closeAfterRequest());
    daemon->script(statusReply(staged));
    step(); // the claim fails
    step(); // its refresh still reports staged profiles: a new claim
    EXPECT_FALSE(state->lastError());
    EXPECT_EQ(ipc.pending(), 1u);
}

// A reply flagged as a LAN conflict sets lanConflictMessage instead of lastError. The popup view
// model then shows it as an alert with no error line.
TEST_F(AppStateTest, LanConflictGoesToTheAlertOnly) {
    showOldError();
    daemon->script(FakeDaemon::reply(PipeResponse::fail("Overlaps the local network 192.168.1.0/24.", true)));
    state->connect("home");
    EXPECT_TRUE(state->isBusy("home"));
    EXPECT_FALSE(state->lastError()); // cleared when the command starts
    step();
    EXPECT_FALSE(state->isBusy("home"));
    EXPECT_FALSE(state->lastError());
    EXPECT_EQ(state->lanConflictMessage(), "Overlaps the local network 192.168.1.0/24.");
    EXPECT_EQ(ipc.pending(), 1u); // the refresh after every command
    const auto popup = makePopupViewModel(state->snapshot(), std::chrono::system_clock::now());
    ASSERT_TRUE(popup.alert);
    EXPECT_EQ(popup.alert->message, "Overlaps the local network 192.168.1.0/24.");
    EXPECT_FALSE(popup.errorLine);

    state->clearLanConflictMessage();
    EXPECT_FALSE(state->lanConflictMessage());
}

TEST_F(AppStateTest, CommandFailuresGoToTheErrorLine) {
    struct Case {
        FakeDaemon::Step reply;
        std::string text;
    } cases[] = {
        {FakeDaemon::reply(PipeResponse::fail("Profile 'home' not found.")), "Profile 'home' not found."},
        {FakeDaemon::replyPayload("{\"Success\":false}"), "The operation failed."},
        {FakeDaemon::closeAfterRequest(), "The Tessaron background service isn't running."},
        // The app's own failures read as sentences, not as the decoder's words.
        {FakeDaemon::replyPayload("garbage"), "The background service sent an answer Tessaron could not read."},
        {FakeDaemon::bytes(std::string("\0\0\0\0", 4)), "Tessaron could not talk to its background service."},
    };
    for (auto& c : cases) {
        daemon->script(c.reply);
        state->disconnect("home");
        step();
        EXPECT_EQ(state->lastError(), c.text);
        EXPECT_FALSE(state->lanConflictMessage());
        // Without this the leftover refresh would run on the next step() and take the next case's
        // scripted reply.
        ipc.clear();
    }
}

// Busy is counted per profile: with a connect and a delete queued for home, it stays busy until
// the second command finishes.
TEST_F(AppStateTest, BusyIsCountedPerProfile) {
    daemon->script(FakeDaemon::ok());
    daemon->script(FakeDaemon::ok());
    state->connect("home");
    state->deleteProfile("home");
    EXPECT_EQ(state->busyProfiles(), std::set<std::string>{"home"});
    step();
    EXPECT_TRUE(state->isBusy("home")); // the delete is still queued
    step();
    EXPECT_FALSE(state->isBusy("home"));
    // Only two requests: the refresh queued after the connect sits behind the delete and has not
    // run.
    EXPECT_EQ(requests(), (std::vector<std::string>{R"({"Command":0,"ProfileName":"home"})",
                                                    R"({"Command":9,"ProfileName":"home"})"}));
}

// One disconnect goes out per connected tunnel of the last status, and each success queues its own
// refresh.
TEST_F(AppStateTest, DisconnectAllRunsOneCommandPerTunnel) {
    deliver(makeStatus({"a", "b"}, {"a", "b"}));
    daemon->script(FakeDaemon::ok());
    daemon->script(FakeDaemon::ok());
    daemon->script(statusReply(makeStatus({"a", "b"}, {"b"})));
    daemon->script(statusReply(makeStatus({"a", "b"})));
    state->disconnectAll();
    EXPECT_EQ(state->busyProfiles(), (std::set<std::string>{"a", "b"}));
    while (ipc.pending()) step();
    const auto sent = requests();
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"Command":2})", R"({"Command":1,"ProfileName":"a"})",
                                              R"({"Command":1,"ProfileName":"b"})", R"({"Command":2})",
                                              R"({"Command":2})"}));
    EXPECT_TRUE(state->status().connectedTunnels.empty());
}

// A registration that is not yet active puts its sentence on the error line and an active one
// clears it. A failed exchange shows the failure and queues no refresh.
TEST_F(AppStateTest, RegisterShowsTheRegistrationSentence) {
    showOldError();
    daemon->script(FakeDaemon::ok(RegistrationResult{false, "Registration submitted. Contact your administrator to "
                                                            "activate this machine."}
                                      .toJson()));
    state->registerClient();
    EXPECT_EQ(state->lastError(), "old"); // not cleared first
    step();
    EXPECT_EQ(state->lastError(), "Registration submitted. Contact your administrator to activate this machine.");
    EXPECT_EQ(ipc.pending(), 1u);
    ipc.clear();

    daemon->script(FakeDaemon::ok(RegistrationResult{true, "VPN access is active."}.toJson()));
    state->registerClient();
    step();
    EXPECT_FALSE(state->lastError());
    ipc.clear();

    stopDaemon();
    state->registerClient();
    step();
    EXPECT_EQ(state->lastError(), "The Tessaron background service isn't running.");
    EXPECT_EQ(ipc.pending(), 0u); // no refresh after a failure
}

// A successful log send posts nothing to the main thread, so an earlier error stays on the line.
TEST_F(AppStateTest, UploadAndLogs) {
    daemon->script(FakeDaemon::ok());
    state->uploadConfig("My_Laptop", "[Interface]\n");
    step();
    EXPECT_EQ(ipc.pending(), 1u); // refreshed after success
    ipc.clear();

    daemon->script(FakeDaemon::reply(PipeResponse::fail("Invalid profile name.")));
    state->uploadConfig("bad name", "x");
    step();
    EXPECT_EQ(state->lastError(), "Invalid profile name.");

    daemon->script(FakeDaemon::ok());
    state->sendLogs();
    // Only the exchange runs; main is left alone to show that no result was posted for it.
    ipc.runOne();
    EXPECT_EQ(main.pending(), 0u); // success changes nothing
    EXPECT_EQ(state->lastError(), "Invalid profile name.");

    daemon->script(FakeDaemon::stall());
    IpcTimeouts t;
    t.sendLogs = 200ms;
    // A second state with a 200 ms send-logs time-out turns the stall into the timed-out sentence.
    // It shares the fixture's executors.
    AppState quick(IpcClient({socketPath, t}), ipc, main, notifier);
    quick.sendLogs();
    step();
    EXPECT_EQ(quick.lastError(), "The background service didn't respond in time.");
}

// The callback gets nullopt on success, followed by one refresh, or a sentence with no refresh. A
// refusal without text gets a sentence of its own about saving the address.
TEST_F(AppStateTest, SetBackendUrlOutcomes) {
    struct Case {
        FakeDaemon::Step reply;
        std::optional<std::string> result;
        size_t refreshes;
    } cases[] = {
        {FakeDaemon::replyPayload("{\"Success\":false}"), "Could not save the server address.", 0},
        {FakeDaemon::reply(PipeResponse::fail("Enter a valid server address, for example vpn.example.com")),
         "Enter a valid server address, for example vpn.example.com", 0},
        {FakeDaemon::ok(), std::nullopt, 1},
        {FakeDaemon::closeAfterRequest(), "The Tessaron background service isn't running.", 0},
    };
    for (auto& c : cases) {
        daemon->script(c.reply);
        // The outer optional tells whether the callback ran at all; the inner one is the reported
        // result.
        std::optional<std::optional<std::string>> got;
        state->setBackendUrl("vpn.example.com", [&](std::optional<std::string> r) { got = r; });
        step();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.result);
        EXPECT_EQ(ipc.pending(), c.refreshes);
        ipc.clear();
        EXPECT_EQ(requests().back(), R"({"Command":13,"BackendDns":"vpn.example.com"})");
    }
}

// Two confirmations queued back to back each get their own result, in order. Neither touches the
// error line or queues a refresh.
TEST_F(AppStateTest, MfaEnrollConfirmOutcomes) {
    std::vector<std::optional<std::string>> results;
    auto record = [&](std::optional<std::string> r) { results.push_back(r); };
    daemon->script(FakeDaemon::ok());
    daemon->script(FakeDaemon::reply(PipeResponse::fail("That code was not accepted. Please try again.")));
    state->mfaEnrollConfirm("123456", record);
    state->mfaEnrollConfirm("000000", record);
    step();
    step();
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{
                           std::nullopt, std::string("That code was not accepted. Please try again.")}));
    EXPECT_EQ(ipc.pending(), 0u); // nothing is refreshed
    EXPECT_FALSE(state->lastError());
}

// Each delivered status is heard as status and then daemonReachable, even when nothing changed.
TEST_F(AppStateTest, ObserversHearEveryAssignment) {
    std::vector<AppState::Field> heard;
    const auto id = state->addObserver([&](AppState::Field f) { heard.push_back(f); });
    deliver(makeStatus({}));
    deliver(makeStatus({})); // equal values are published too
    using F = AppState::Field;
    EXPECT_EQ(heard, (std::vector<F>{F::status, F::daemonReachable, F::status, F::daemonReachable}));

    heard.clear();
    state->removeObserver(id);
    deliver(makeStatus({}));
    EXPECT_TRUE(heard.empty());
}

// The end of the app: the exchange waiting on a daemon that never answers
// ends at once and brings nothing back; later operations make no exchange.
TEST_F(AppStateTest, AbandonedExchangesEndAtOnceAndBringNothingBack) {
    // Rebuilt with default time-outs, so the fixture's 300 ms status time-out is not what ends the
    // stall.
    state = std::make_unique<AppState>(IpcClient({socketPath, IpcTimeouts{}}), ipc, main, notifier);
    size_t heard = 0;
    state->addObserver([&](AppState::Field) { ++heard; });
    daemon->script(FakeDaemon::stall());
    state->refresh(true);
    std::promise<void> ran;
    std::future<void> exchanged = ran.get_future();
    // The exchange runs on its own thread because it blocks until the daemon answers or the
    // exchange is abandoned.
    std::thread worker([&] {
        ipc.runOne();
        ran.set_value();
    });
    // Waits until the daemon holds the request, so the abandonment meets an exchange already in
    // flight.
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));

    state->abandonExchanges();
    const bool endedEarly = exchanged.wait_for(30s) == std::future_status::ready;
    worker.join();
    ASSERT_TRUE(endedEarly);
    main.runAll();
    // The abandoned exchange posted nothing, so observers heard nothing and reachability kept its
    // initial value.
    EXPECT_EQ(heard, 0u);
    EXPECT_TRUE(state->daemonReachable());

    state->refresh(false);
    state->connect("home");
    ipc.runAll();
    main.runAll();
    // Still one request: the refresh and connect started after abandoning never reached the daemon
    // and returned nothing.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(main.pending(), 0u);
}

// Resetting the state before each executor runs shows both halves: the IPC task skips its
// exchange, and the main-thread task skips the callback.
TEST_F(AppStateTest, TasksOfAStateThatIsGoneDoNothing) {
    // Gone before its exchange runs: no exchange is made.
    state->refresh(false);
    state.reset();
    ipc.runAll();
    EXPECT_TRUE(daemon->requests().empty());
    EXPECT_EQ(main.pending(), 0u);

    // Gone before its result comes back: the result is dropped.
    bool called = false;
    state = std::make_unique<AppState>(IpcClient({socketPath, timeouts}), ipc, main, notifier);
    daemon->script(FakeDaemon::ok());
    state->mfaEnrollConfirm("123456", [&](std::optional<std::string>) { called = true; });
    ipc.runAll();
    // Exactly one result is waiting for the main thread when the state goes.
    ASSERT_EQ(main.pending(), 1u);
    state.reset();
    main.runAll();
    EXPECT_FALSE(called);
}

} // namespace
