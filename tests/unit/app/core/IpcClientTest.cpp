/*
 * Runs IpcClient over a real Unix socket, mostly against FakeDaemon, and checks how each way an
 * exchange can end is reported. That report is either an IpcError's kind, LAN-conflict flag and
 * describe() text, or a plain exception for replies that cannot be decoded. outcomeOf turns any
 * call into an Outcome, so table-driven cases can compare results. The fixture's two clients share
 * one socket path, one with 10 s and one with 300 ms time-outs. The last test checks that the
 * default app time-outs exceed the backend waits the daemon may incur before answering.
 */
#include "app/core/IpcClient.h"
#include "backend/BackendClient.h"

#include "Eventually.h"
#include "FakeDaemon.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

namespace {

// Every command's time-out scaled down, so stalls end quickly.
IpcTimeouts shortTimeouts(std::chrono::milliseconds t) {
    IpcTimeouts s;
    // Every per-command field is listed; one left out would keep its default and slow a stalling
    // test.
    for (auto* d : {&s.status, &s.syncStatus, &s.getConfigInfo, &s.registerClient, &s.connect, &s.disconnect,
                    &s.deleteProfile, &s.uploadConfig, &s.sendLogs, &s.mfaEnrollConfirm, &s.setBackendUrl,
                    &s.notifyOffline})
        *d = t;
    return s;
}

// threw is set for any exception; ipcError, kind and lan only when it is an IpcError.
struct Outcome {
    bool threw = false;
    bool ipcError = false;
    IpcError::Kind kind = IpcError::Kind::other;
    bool lan = false;
    std::string text;
};

Outcome outcomeOf(const std::function<void()>& call) {
    Outcome o;
    try {
        call();
    } catch (const IpcError& e) {
        o = {true, true, e.kind(), e.isLanConflict(), e.describe()};
    } catch (const std::exception& e) {
        o.threw = true;
        o.text = e.what();
    }
    return o;
}

class IpcClientTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string socketPath = dir.path() + "/tessaron.sock";
    // Both clients use the same socket path and differ only in time-outs.
    IpcClient client{IpcClientOptions{socketPath, shortTimeouts(10s)}};
    IpcClient quick{IpcClientOptions{socketPath, shortTimeouts(300ms)}};
};

// Encoded once and used both as the daemon's reply and, decoded again, as the expected record.
const std::string statusJson = [] {
    TunnelStatus s;
    s.isConnected = true;
    s.availableProfiles = {"home", "work"};
    s.connectedTunnels = {{"work", true, "alice", "2026-01-01T10:00:00Z"}};
    s.registrationIsActive = true;
    return s.toJson();
}();

TEST_F(IpcClientTest, NobodyListening) {
    // No socket file at all.
    Outcome none = outcomeOf([&] { client.status(); });
    EXPECT_TRUE(none.ipcError);
    EXPECT_EQ(none.kind, IpcError::Kind::daemonNotRunning);
    EXPECT_EQ(none.text, "The Tessaron background service isn't running.");

    // A socket file left behind by a daemon that has gone.
    {
        // Binding and closing leaves a socket file with no listener behind it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, socketPath.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    // Reported the same way as a missing socket file.
    Outcome stale = outcomeOf([&] { client.syncStatus(); });
    EXPECT_EQ(stale.kind, IpcError::Kind::daemonNotRunning);
    EXPECT_EQ(stale.text, "The Tessaron background service isn't running.");
}

TEST_F(IpcClientTest, OtherConnectFailuresNameTheErrorNumber) {
    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {file + "/tessaron.sock", "connect() failed (errno 20)"},             // a file where a folder should be
        {dir.path() + "/" + std::string(120, 'a'), "connect() failed (errno 36)"}, // too long for the address
    };
    for (const auto& c : cases) {
        // Both paths fail in connect itself; the error keeps kind other and names the number
        // connect set.
        IpcClient other(IpcClientOptions{c.path, shortTimeouts(10s)});
        Outcome o = outcomeOf([&] { other.status(); });
        EXPECT_EQ(o.kind, IpcError::Kind::other) << c.path;
        EXPECT_EQ(o.text, c.text);
    }
}

TEST_F(IpcClientTest, DaemonThatClosesWithoutReplyIsNotRunning) {
    FakeDaemon daemon(socketPath);
    // The daemon reads the request and closes without a reply, which reads as not running rather
    // than as a decode error.
    daemon.script(FakeDaemon::closeAfterRequest());
    Outcome o = outcomeOf([&] { client.connect("home"); });
    EXPECT_EQ(o.kind, IpcError::Kind::daemonNotRunning);
    EXPECT_EQ(o.text, "The Tessaron background service isn't running.");
}

TEST_F(IpcClientTest, StallingDaemonTimesOut) {
    FakeDaemon daemon(socketPath);
    daemon.script(FakeDaemon::stall());
    Outcome o = outcomeOf([&] { quick.status(); });
    EXPECT_EQ(o.kind, IpcError::Kind::timedOut);
    EXPECT_EQ(o.text, "The background service didn't respond in time.");

    // The offline notice gives up just as quietly.
    daemon.script(FakeDaemon::stall());
    // notifyOffline raises nothing on the stall; waitForServed(2) confirms its request still
    // reached the daemon.
    quick.notifyOffline();
    daemon.waitForServed(2);
    EXPECT_EQ(daemon.requests().size(), 2u);
}

TEST_F(IpcClientTest, TricklingDaemonCannotStretchTheTimeOut) {
    // Each byte arrives well within the time-out of a single receive, but the
    // whole reply would take far longer than the exchange may.
    FakeDaemon daemon(socketPath);
    // At 40 ms a byte, the header alone takes 160 ms, and the whole status reply runs far past the
    // 300 ms exchange limit.
    daemon.script(FakeDaemon::trickle(PipeResponse::ok(statusJson), 40ms));
    Outcome o = outcomeOf([&] { quick.status(); });
    EXPECT_EQ(o.kind, IpcError::Kind::timedOut);

    // A slow reply that ends within the time-out is read whole.
    daemon.script(FakeDaemon::trickle(PipeResponse::ok(), 1ms));
    // The short ok reply at 1 ms a byte ends well inside the 10 s limit.
    EXPECT_NO_THROW(client.sendLogs());
}

TEST_F(IpcClientTest, ListenerThatNeverAcceptsTimesOut) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a backlog of 0, few connections can queue before a non-blocking connect reports EAGAIN.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fill the backlog so a further connect has to wait.
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    // The client's own connect then has to wait, and the 300 ms limit ends it as a time-out.
    Outcome o = outcomeOf([&] { quick.status(); });
    EXPECT_EQ(o.kind, IpcError::Kind::timedOut);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(IpcClientTest, BrokenFramesAndReplies) {
    // A raw length header in host byte order, for framing or misframing payloads by hand.
    auto header = [](int32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); };
    TunnelStatus s;
    std::string missingKey = s.toJson();
    // Renaming the key keeps valid JSON but drops a field the record decoder requires.
    missingKey.replace(missingKey.find("\"IsVerified\""), std::strlen("\"IsVerified\""), "\"Unknown\"");

    // Lengths of zero, below zero or 8 << 20 (8388608) are rejected as invalidLength. A stream cut
    // short, two header bytes or ten of fifty payload bytes, reads as daemon not running.
    // Undecodable payloads or records raise plain exceptions, while an ok reply without DataJson
    // where a record is expected is an IpcError of kind other.
    struct Case {
        const char* name;
        FakeDaemon::Step step;
        bool ipcError;
        IpcError::Kind kind;
        std::string text;
    } cases[] = {
        {"zero length", FakeDaemon::bytes(header(0)), true, IpcError::Kind::other, "invalidLength(0)"},
        {"negative length", FakeDaemon::bytes(header(-7)), true, IpcError::Kind::other, "invalidLength(-7)"},
        {"oversized", FakeDaemon::bytes(header(8 << 20)), true, IpcError::Kind::other, "invalidLength(8388608)"},
        {"header cut short", FakeDaemon::bytes(std::string("\x05\x00", 2)), true, IpcError::Kind::daemonNotRunning,
         "The Tessaron background service isn't running."},
        {"payload cut short", FakeDaemon::bytes(header(50) + "{\"Success\""), true,
         IpcError::Kind::daemonNotRunning, "The Tessaron background service isn't running."},
        {"garbage", FakeDaemon::replyPayload("<html>oops</html>"), false, {}, "invalid JSON"},
        {"not a reply", FakeDaemon::replyPayload("{\"Error\":\"x\"}"), false, {}, "missing key Success"},
        {"no DataJson", FakeDaemon::ok(), true, IpcError::Kind::other, "Empty response from the background service."},
        {"refused without text", FakeDaemon::replyPayload("{\"Success\":false}"), true, IpcError::Kind::failure,
         "The operation failed."},
        {"record missing a key", FakeDaemon::ok(missingKey), false, {}, "missing key IsVerified"},
        {"record not JSON", FakeDaemon::ok("[1,2"), false, {}, "invalid JSON"},
    };
    // One daemon serves every case in turn, each connection taking the next scripted step.
    FakeDaemon daemon(socketPath);
    for (auto& c : cases) {
        daemon.script(c.step);
        Outcome o = outcomeOf([&] { client.status(); });
        EXPECT_TRUE(o.threw) << c.name;
        EXPECT_EQ(o.ipcError, c.ipcError) << c.name;
        if (c.ipcError) {
            EXPECT_EQ(o.kind, c.kind) << c.name;
        }
        EXPECT_EQ(o.text, c.text) << c.name;
    }
}

TEST_F(IpcClientTest, RefusalsCarryTheDaemonsTextAndConflictFlag) {
    FakeDaemon daemon(socketPath);
    // The second argument of PipeResponse::fail sets the conflict flag, which the error reports
    // through isLanConflict.
    daemon.script(FakeDaemon::reply(PipeResponse::fail("Overlaps 192.168.1.0/24", true)));
    Outcome lan = outcomeOf([&] { client.connect("home"); });
    EXPECT_EQ(lan.kind, IpcError::Kind::failure);
    EXPECT_TRUE(lan.lan);
    EXPECT_EQ(lan.text, "Overlaps 192.168.1.0/24");

    daemon.script(FakeDaemon::replyPayload("{\"Success\":false,\"IsLanConflict\":false}"));
    Outcome plain = outcomeOf([&] { client.deleteProfile("home"); });
    EXPECT_EQ(plain.kind, IpcError::Kind::failure);
    EXPECT_FALSE(plain.lan);
    EXPECT_EQ(plain.text, "The operation failed.");

    // A record command refused by the daemon is a refusal too, not an empty reply.
    daemon.script(FakeDaemon::reply(PipeResponse::fail("No backend server configured yet.")));
    // A command that expects a record, refused with text, is a failure carrying that text, not the
    // empty-reply error.
    Outcome rec = outcomeOf([&] { client.registerClient(); });
    EXPECT_EQ(rec.kind, IpcError::Kind::failure);
    EXPECT_EQ(rec.text, "No backend server configured yet.");
}

TEST_F(IpcClientTest, EachCommandSendsItsRawValueAndFieldsOnly) {
    FakeDaemon daemon(socketPath);
    RegistrationResult registration{false, "Registration submitted."};
    ConfigInfo info{true, std::nullopt, std::nullopt, {"home"}};

    struct Case {
        std::function<void()> call;
        FakeDaemon::Step reply;
        std::string request;
    } cases[] = {
        {[&] { EXPECT_EQ(client.status(), TunnelStatus::fromJson(statusJson)); }, FakeDaemon::ok(statusJson),
         R"({"Command":2})"},
        {[&] { EXPECT_EQ(client.syncStatus(), TunnelStatus::fromJson(statusJson)); }, FakeDaemon::ok(statusJson),
         R"({"Command":7})"},
        {[&] { EXPECT_EQ(client.getConfigInfo(), info); }, FakeDaemon::ok(info.toJson()), R"({"Command":4})"},
        {[&] { EXPECT_EQ(client.registerClient(), registration); }, FakeDaemon::ok(registration.toJson()),
         R"({"Command":6})"},
        {[&] { client.connect("home"); }, FakeDaemon::ok(), R"({"Command":0,"ProfileName":"home"})"},
        {[&] { client.disconnect("work"); }, FakeDaemon::ok(), R"({"Command":1,"ProfileName":"work"})"},
        {[&] { client.deleteProfile("old"); }, FakeDaemon::ok(), R"({"Command":9,"ProfileName":"old"})"},
        {[&] { client.uploadConfig("My_Laptop", "[Interface]\n"); }, FakeDaemon::ok(),
         R"({"Command":3,"ConfigContent":"[Interface]\n","ProfileName":"My_Laptop"})"},
        {[&] { client.sendLogs(); }, FakeDaemon::ok("ignored"), R"({"Command":12})"},
        {[&] { client.mfaEnrollConfirm("123456"); }, FakeDaemon::ok(), R"({"Command":11,"MfaCode":"123456"})"},
        {[&] { client.notifyOffline(); }, FakeDaemon::ok(), R"({"Command":10})"},
    };
    size_t n = 0;
    for (auto& c : cases) {
        daemon.script(c.reply);
        EXPECT_NO_THROW(c.call()) << c.request;
        // Waits until the daemon thread has finished each connection before the request list is
        // read.
        daemon.waitForServed(++n);
        ASSERT_EQ(daemon.requests().size(), n);
        EXPECT_EQ(daemon.requests().back(), c.request);
    }
}

TEST_F(IpcClientTest, WriteToADaemonThatHasGoneFailsWithoutEndingTheApp) {
    // A request far larger than the socket buffer: the daemon reads its
    // header and closes, so the rest of the write meets a closed peer.
    FakeDaemon daemon(socketPath);
    daemon.script(FakeDaemon::closeAfterHeader());
    // 900 KiB exceeds the socket buffer, so part of the write is still pending when the daemon
    // closes. The failed write surfaces as ioError with the number it set, and the test process
    // keeps running.
    Outcome o = outcomeOf([&] { client.uploadConfig("big", std::string(900 * 1024, 'x')); });
    ASSERT_TRUE(o.ipcError);
    EXPECT_EQ(o.kind, IpcError::Kind::other);
    EXPECT_EQ(o.text, "ioError(32)");
}

// The end of the app: the exchange waiting on a daemon that never answers
// ends long before its time-out, and no later one reaches the daemon. A
// client that does not share the abandonment is not touched.
TEST_F(IpcClientTest, AbandoningEndsTheExchangeInFlightAndRefusesLaterOnes) {
    FakeDaemon daemon(socketPath);
    daemon.script(FakeDaemon::stall());
    // Only clients built with this token are affected; client and quick are built without it.
    const auto abandon = std::make_shared<IpcAbandon>();
    // 120 s time-outs, so only the abandonment can end the exchange inside the 60 s wait.
    const IpcClient patient{IpcClientOptions{socketPath, shortTimeouts(120s)}, abandon};
    std::promise<Outcome> outcome;
    std::future<Outcome> ended = outcome.get_future();
    std::thread worker([&] { outcome.set_value(outcomeOf([&] { patient.syncStatus(); })); });
    // Waits until the daemon holds the request, so the abandonment meets an exchange in flight.
    ASSERT_TRUE(eventually([&] { return daemon.requests().size() == 1; }));

    abandon->abandon();
    const bool endedEarly = ended.wait_for(60s) == std::future_status::ready;
    worker.join();
    ASSERT_TRUE(endedEarly);
    EXPECT_TRUE(ended.get().ipcError);

    const Outcome later = outcomeOf([&] { patient.status(); });
    // A later call on the abandoned client fails as daemon not running, and the daemon still has
    // just the first request.
    EXPECT_EQ(later.kind, IpcError::Kind::daemonNotRunning);
    daemon.waitForServed(1);
    EXPECT_EQ(daemon.requests().size(), 1u);

    daemon.script(FakeDaemon::ok(statusJson));
    // The fixture's own client, not sharing the token, still completes an exchange.
    EXPECT_NO_THROW(client.status());
}

TEST_F(IpcClientTest, EverySocketIsClosed) {
    // An open descriptor among the first 1024 answers F_GETFD; a closed one returns -1.
    auto openDescriptors = [] {
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++count;
        return count;
    };
    FakeDaemon daemon(socketPath);
    // Counted after the daemon starts, so its listening socket is in both counts.
    const int before = openDescriptors();
    daemon.script(FakeDaemon::ok(statusJson));
    client.status();
    daemon.script(FakeDaemon::closeAfterRequest());
    outcomeOf([&] { client.status(); });
    daemon.script(FakeDaemon::stall());
    outcomeOf([&] { quick.status(); });
    daemon.script(FakeDaemon::bytes(std::string(4, '\0')));
    outcomeOf([&] { client.status(); });
    // Waits for all four connections to end on the daemon side, whose accepted sockets would
    // otherwise be counted too.
    daemon.waitForServed(4);
    EXPECT_EQ(openDescriptors(), before);
}

// A command's time-out must outlast the server requests the daemon may make
// before it answers, or a healthy daemon reads as one that is not there.
TEST(IpcTimeouts, OutlastTheDaemonsServerRequests) {
    // Both default-constructed, so the check covers the shipped defaults.
    const IpcTimeouts app;
    const BackendTimeouts server;
    struct Case {
        const char* command;
        IpcTimeouts::Duration timeout;
        std::chrono::milliseconds daemonWaits;
    } cases[] = {
        // The heartbeat's register request, then the pending profile it announces.
        {"syncStatus", app.syncStatus, 2 * server.request},
        {"register", app.registerClient, server.request},
        // The registration gate's live registration and the public-address lookup.
        {"connect", app.connect, server.request + server.wanIp},
        {"mfaEnrollConfirm", app.mfaEnrollConfirm, server.request},
    };
    // EXPECT_GT leaves no room for a tie: a time-out equal to the daemon's wait fails.
    for (const auto& c : cases) EXPECT_GT(c.timeout, c.daemonWaits) << c.command;
}

} // namespace
