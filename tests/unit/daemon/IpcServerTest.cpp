/*
 * Tests IpcServer, which listens on a Unix-domain socket and serves one length-prefixed request
 * per connection. For each connection it names the peer through a PeerLookup callback, hands the
 * parsed PipeCommand to a Dispatch callback and writes back a framed PipeResponse. Client speaks
 * that frame protocol through IpcProtocol, or sends raw and partial bytes to misbehave.
 * startServer fills IpcServerOptions and starts listening before returning, and LogCapture lets
 * tests read the server's log lines. Dispatchers that wait on a shared future keep connections
 * live so the global cap, the per-account share and the rate-limited log lines can be observed,
 * and Release makes sure those waits end.
 */
#include "daemon/IpcServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>

#include "DaemonTestSupport.h"
#include "Eventually.h"
#include "base/Log.h"
#include "ipc/IpcProtocol.h"
#include "platform/AtomicFile.h"
#include "platform/PeerCredentials.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A plain client that may also misbehave: raw bytes, half frames, silence.
class Client {
public:
    // from: an address of its own to connect from, so that the server side
    // can tell clients apart (getpeername).
    explicit Client(const std::string& path, const std::string& from = "") {
        // SOCK_CLOEXEC keeps the socket from being inherited by any child the test process might
        // exec.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!from.empty()) {
            // The zero-initialised address keeps its last byte zero, so strncpy of a path that is
            // too long still leaves sun_path terminated.
            std::strncpy(address.sun_path, from.c_str(), sizeof address.sun_path - 1);
            // A bound client has a named address that the server can read back with getpeername,
            // which uidFromPeerAddress depends on.
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << from;
        }
        // The same struct is reused as the destination, and strncpy overwrites the bind path and
        // pads the rest with zeros.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Failure is recorded instead of asserted, so tests can check that connecting fails, for
        // instance after stop().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // SO_RCVTIMEO bounds every blocking read in reply() to 30 s.
        timeval tv{30, 0}; // a test never hangs on a reply that does not come
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    void sendRaw(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends the four bytes of the length as they lie in memory, so the header can be zero,
    // negative or larger than anything the writer would produce.
    void sendHeader(int32_t length) { sendRaw(std::string_view(reinterpret_cast<const char*>(&length), 4)); }
    void sendFrame(std::string_view payload) { IpcProtocol::writeMessage(fd_, payload); }
    // A connection the server refuses may be closed before the request is
    // written; that refusal is what the caller then looks for.
    void offerFrame(std::string_view payload) {
        try {
            sendFrame(payload);
        } catch (const IpcProtocolError& e) {
            // Only EPIPE or ECONNRESET count as the server having closed. Any other I/O error
            // fails the test.
            const bool closed = e.kind() == IpcProtocolError::Kind::ioError &&
                                (e.value() == EPIPE || e.value() == ECONNRESET);
            EXPECT_TRUE(closed) << e.describe();
        }
    }
    void closeWrite() { ::shutdown(fd_, SHUT_WR); }
    // The server has closed this connection (or written to it): it is not
    // held waiting.
    bool answeredOrClosed() const {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout makes this a non-blocking check: readable means a reply or end of stream
        // is waiting.
        return ::poll(&p, 1, 0) == 1;
    }
    // The reply, or no value when the server closed without one (a reset
    // when it closed with our request still unread).
    std::optional<PipeResponse> reply() {
        try {
            return PipeResponse::fromJson(IpcProtocol::readMessage(fd_));
        } catch (const IpcProtocolError& e) {
            // A clean end of stream is connectionClosed. An ECONNRESET arrives when the server
            // closed with request bytes still unread.
            const bool closed = e.kind() == IpcProtocolError::Kind::connectionClosed ||
                                (e.kind() == IpcProtocolError::Kind::ioError && e.value() == ECONNRESET);
            EXPECT_TRUE(closed) << e.describe();
            return std::nullopt;
        }
    }
    std::optional<PipeResponse> request(const PipeCommand& command) {
        sendFrame(command.toJson());
        return reply();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A default-constructed command is a status command, as the alice:status replies in these tests
// show.
PipeCommand statusCommand() { return PipeCommand{}; }

// Answers with who asked what.
PipeResponse echo(const PipeCommand& command, const std::string& user, const IpcServer::AccountLog&) {
    // The reply text is the looked-up name, a colon and the command name, so a test can see which
    // name and command reached dispatch.
    return PipeResponse::ok(std::optional<std::string>(user + ":" + std::string(commandName(command.command))));
}

class IpcServerTest : public ::testing::Test {
protected:
    std::unique_ptr<IpcServer> startServer(IpcServer::PeerLookup lookup, IpcServer::Dispatch dispatch = echo,
                                           std::chrono::milliseconds timeout = 10s, unsigned cap = 128) {
        IpcServerOptions options{socketPath, timeout, cap};
        // Otherwise the per-account share would come from the defaults and could refuse some of
        // these same-account connections before the global cap is reached.
        options.maxConnectionsPerAccount = cap; // every client here is this process's account
        auto server = std::make_unique<IpcServer>(options, std::move(dispatch), std::move(lookup));
        server->start();
        return server;
    }
    static IpcServer::PeerLookup named(std::optional<std::string> name) {
        // Every connection gets the same name whatever its descriptor, and nullopt acts as a peer
        // that cannot be identified.
        return [name](int) { return name; };
    }

    test::TempDir dir;
    std::string socketPath = dir.file("t.sock");
    LogCapture logs;
};

// Lets requests that a test holds go, at the latest when it ends: a failed
// assertion must not leave the server waiting for them.
struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
        // exchange makes this run once: calling set_value twice would throw, so the destructor
        // after an explicit now() does nothing.
        if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
};

TEST_F(IpcServerTest, ServesOneRequestPerConnectionUnderThePeersName) {
    // A regular file already at the socket path must not stop start() from listening there.
    dir.write("t.sock", "stale file from an earlier run");
    auto server = startServer(named("alice"));
    EXPECT_TRUE(logs.contains("IPC socket listening at " + socketPath));
    // Mode 0666 lets any local account connect, and each connection is then judged by its peer
    // name.
    EXPECT_EQ(test::fileMode(socketPath), 0666u);

    Client client(socketPath);
    ASSERT_TRUE(client.connected());
    auto reply = client.request(statusCommand());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::ok(std::optional<std::string>("alice:status")));
    // Reading a second frame on the same connection finds it closed.
    EXPECT_FALSE(client.reply()) << "the connection ends after one reply";
    EXPECT_TRUE(logs.contains("Command status from alice"));
}

// The text kept from the last status answers a status only when the two
// replies are equal: one that changed by a byte or by a flag, or a reply to
// another command in between, is written anew.
TEST_F(IpcServerTest, AStatusThatChangedIsNeverAnsweredWithTheLastText) {
    PipeCommand other;
    other.command = CommandType::getConfigInfo;
    const auto data = [](const char* json) { return PipeResponse::ok(std::optional<std::string>(json)); };
    PipeResponse conflict = data(R"({"a":2})");
    conflict.isLanConflict = true;
    // Steps 0 and 1 reply alike, so the second may reuse the kept text. Step 2 differs by one
    // byte, step 4 follows another command, and step 5 differs only in isLanConflict.
    const std::vector<std::pair<PipeCommand, PipeResponse>> steps = {
        {statusCommand(), data(R"({"a":1})")},
        {statusCommand(), data(R"({"a":1})")},
        {statusCommand(), data(R"({"a":2})")},
        {other, data(R"({"a":1})")},
        {statusCommand(), data(R"({"a":2})")},
        {statusCommand(), conflict},
        {statusCommand(), PipeResponse::fail("Not registered")},
        {statusCommand(), data(R"({"a":1})")},
    };
    // Atomic because dispatch runs on the server's connection threads, not the test thread.
    std::atomic<size_t> next = 0;
    auto server =
        startServer(named("alice"), [&](const PipeCommand&, const std::string&, const IpcServer::AccountLog&) {
            return steps.at(next++).second;
        });
    for (size_t i = 0; i < steps.size(); ++i) {
        Client client(socketPath);
        EXPECT_EQ(client.request(steps[i].first), steps[i].second) << "step " << i;
    }
}

TEST_F(IpcServerTest, ReservedAndUnknownPeersAreClosedUnanswered) {
    // Refused names: no name at all, the reserved names in any letter case, Unknown in either
    // case, and the dot entries.
    const std::optional<std::string> refused[] = {
        std::nullopt, "AutoConnect", "autoconnect", "PENDINGCONNECT", "PendingDisconnect", "mfasessionexpired",
        "Unknown", "unknown", ".", "..",
    };
    for (const auto& name : refused) {
        auto server = startServer(named(name));
        logs.clear();
        Client client(socketPath);
        // offerFrame tolerates the server closing before the request is fully written.
        client.offerFrame(statusCommand().toJson());
        EXPECT_FALSE(client.reply()) << name.value_or("(none)");
        // Destroying the server waits for the connection to finish, so its log lines are complete
        // before the checks below.
        server.reset(); // waits for the connection to finish
        EXPECT_TRUE(logs.contains("Could not identify IPC peer")) << name.value_or("(none)");
        EXPECT_FALSE(logs.containsPart("Command status")) << name.value_or("(none)");
    }
    // Names that only extend, contain or shorten a reserved name are served normally.
    for (const char* name : {"autoconnect2", "unknownuser", "...", "pending", "nobody"}) {
        auto server = startServer(named(std::string(name)));
        Client client(socketPath);
        auto reply = client.request(statusCommand());
        ASSERT_TRUE(reply) << name;
        EXPECT_TRUE(reply->success) << name;
    }
}

TEST_F(IpcServerTest, BadRequestsGetAnErrorReplyAndALogLine) {
    struct Case {
        const char* what;
        std::function<void(Client&)> send;
        std::string error;
    } cases[] = {
        {"command 14", [](Client& c) { c.sendFrame(R"({"Command":14})"); }, "Command: 14 is not a command"},
        {"not JSON", [](Client& c) { c.sendFrame("\x01garbage"); }, "invalid JSON"},
        {"text after the JSON", [](Client& c) { c.sendFrame(R"({"Command":2} x)"); }, "invalid JSON"},
        {"a NUL and more after the JSON",
         [](Client& c) { c.sendFrame(std::string_view("{\"Command\":2}\0{\"Command\":0}", 27)); }, "invalid JSON"},
        {"header over the limit", [](Client& c) { c.sendHeader(1048577); }, "invalidLength(1048577)"},
        {"huge header", [](Client& c) { c.sendHeader(INT32_MAX); }, "invalidLength(2147483647)"},
        {"zero header", [](Client& c) { c.sendHeader(0); }, "invalidLength(0)"},
        {"negative header", [](Client& c) { c.sendHeader(-1); }, "invalidLength(-1)"},
        {"half a frame",
         [](Client& c) {
             // The header promises 100 bytes, but only a few arrive before the write side is shut
             // down, so the read meets end of stream.
             c.sendHeader(100);
             c.sendRaw(R"({"Command":)");
             c.closeWrite();
         },
         "connectionClosed"},
        {"half a header",
         [](Client& c) {
             // Two bytes of a four-byte header, then end of stream.
             c.sendRaw("\x10\x00");
             c.closeWrite();
         },
         "connectionClosed"},
    };
    auto server = startServer(named("alice"));
    for (const auto& c : cases) {
        logs.clear();
        Client client(socketPath);
        c.send(client);
        auto reply = client.reply();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(*reply, PipeResponse::fail(c.error)) << c.what;
        // Polls because the log line is checked from the test thread while the server thread
        // writes it.
        EXPECT_TRUE(eventually([&] { return logs.contains("IPC error from alice: " + c.error); })) << c.what;
        // The server goes on serving.
        Client next(socketPath);
        // A fresh connection after each bad one shows the listener survived it.
        ASSERT_TRUE(next.request(statusCommand())) << c.what;
    }
}

TEST_F(IpcServerTest, ClientThatClosesAtOnceIsLoggedAsConnectionClosed) {
    auto server = startServer(named("alice"));
    { Client client(socketPath); }
    EXPECT_TRUE(eventually([&] { return logs.contains("IPC error from alice: connectionClosed"); }));
    Client next(socketPath);
    EXPECT_TRUE(next.request(statusCommand()));
}

TEST_F(IpcServerTest, SilentClientTimesOutWithoutDelayingOthers) {
    // A 300 ms receive timeout, so the silent client is cut off quickly.
    auto server = startServer(named("alice"), echo, 300ms);
    Client silent(socketPath);
    // Served while the silent client still holds its connection.
    for (int i = 0; i < 3; ++i) {
        Client other(socketPath);
        ASSERT_TRUE(other.request(statusCommand()));
    }
    // The silent client still gets a failure reply, EAGAIN from the timed-out receive, after the
    // other three were served while it held its connection.
    auto reply = silent.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::fail("ioError(" + std::to_string(EAGAIN) + ")"));
    EXPECT_TRUE(eventually([&] { return logs.containsPart("IPC error from alice: ioError("); }));
}

TEST_F(IpcServerTest, ConnectionsBeyondTheCapAreClosedUntilOneFinishes) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocking = [released](const PipeCommand& command, const std::string& user, const IpcServer::AccountLog&) {
        // Every request waits here until release is set, so each connection stays live and counts
        // against the cap.
        released.wait();
        return echo(command, user, {});
    };
    auto server = startServer(named("alice"), blocking, 10s, 2);
    Client a(socketPath), b(socketPath);
    a.sendFrame(statusCommand().toJson());
    b.sendFrame(statusCommand().toJson());
    // Waits until both requests have been taken by the server, so the third connection meets a
    // full cap of 2.
    ASSERT_TRUE(eventually([&] { return server->liveConnections() == 2; }));

    Client refused(socketPath);
    EXPECT_FALSE(refused.reply());
    EXPECT_TRUE(logs.contains("IPC connection refused: 2 connections are already being served"));

    // Releasing lets both held requests finish. The live count then drops to 0 and new connections
    // are accepted again.
    release.set_value();
    EXPECT_TRUE(a.reply());
    EXPECT_TRUE(b.reply());
    ASSERT_TRUE(eventually([&] { return server->liveConnections() == 0; }));
    Client later(socketPath);
    EXPECT_TRUE(later.request(statusCommand()));
}

TEST_F(IpcServerTest, ConcurrentClientsAreAllServed) {
    auto server = startServer(named("alice"));
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    // Sixteen threads of twenty requests each make 320 requests, every one expected to succeed.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                Client client(socketPath);
                if (auto r = client.request(statusCommand()); r && r->success) ++served;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, 320);
}

TEST_F(IpcServerTest, DispatchFailureStillGetsAReply) {
    auto server = startServer(named("alice"), [](const PipeCommand&, const std::string&,
                                                 const IpcServer::AccountLog&) -> PipeResponse {
        // The exception's message becomes the failure reply's text instead of leaving the
        // connection unanswered.
        throw std::runtime_error("broken");
    });
    Client client(socketPath);
    auto reply = client.request(statusCommand());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::fail("broken"));
}

TEST_F(IpcServerTest, StopEndsQuietlyAndRemovesTheSocket) {
    auto server = startServer(named("alice"));
    {
        Client client(socketPath);
        ASSERT_TRUE(client.request(statusCommand()));
    }
    // stop() removes the socket file, so connecting fails. A second stop() and the destructor must
    // then finish without logging an accept() failure.
    server->stop();
    EXPECT_FALSE(platform::fileExists(socketPath));
    EXPECT_FALSE(Client(socketPath).connected());
    server->stop();
    server.reset();
    EXPECT_FALSE(logs.containsPart("accept() failed"));
}

TEST_F(IpcServerTest, StartFailuresCarryTheirCase) {
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.file(std::string(120, 's')), "bindFailed(" + std::to_string(ENAMETOOLONG) + ")"},
        {"", "bindFailed(" + std::to_string(ENAMETOOLONG) + ")"},
        {dir.file("missing/t.sock"), "bindFailed(" + std::to_string(ENOENT) + ")"},
    };
    for (const auto& c : cases) {
        IpcServer server(IpcServerOptions{c.path}, echo, named("alice"));
        try {
            server.start();
            ADD_FAILURE() << c.path;
        } catch (const IpcServerError& e) {
            EXPECT_EQ(e.kind(), IpcServerError::Kind::bindFailed);
            EXPECT_EQ(e.describe(), c.error);
        }
    }
}

TEST(IpcServerNames, ReservedNames) {
    EXPECT_TRUE(IpcServer::isReservedName("AutoConnect"));
    // Reserved names are matched in any letter case but only as whole names: the empty string and
    // a prefix are not reserved.
    EXPECT_TRUE(IpcServer::isReservedName("pEnDiNgDiScOnNeCt"));
    EXPECT_FALSE(IpcServer::isReservedName(""));
    EXPECT_FALSE(IpcServer::isReservedName("AutoConnec"));
    EXPECT_FALSE(IpcServer::isReservedName("root"));
}

TEST_F(IpcServerTest, ThreadsCarryTheirNames) {
    auto threadNames = [] {
        std::vector<std::string> names;
        // On Linux each entry under /proc/self/task is a thread of this process, and its comm file
        // holds the thread's name.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream in(task.path() / "comm");
            std::string name;
            std::getline(in, name);
            names.push_back(name);
        }
        return names;
    };
    auto has = [&](const std::string& name) {
        auto names = threadNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto server = startServer(named("alice"), [released](const PipeCommand& c, const std::string& u,
                                                         const IpcServer::AccountLog& l) {
        released.wait();
        return echo(c, u, l);
    });
    EXPECT_TRUE(eventually([&] { return has("ipc.accept"); }));
    Client client(socketPath);
    client.sendFrame(statusCommand().toJson());
    // ipc.conn can only be seen while a connection is being served, which is why dispatch is held
    // until release.
    EXPECT_TRUE(eventually([&] { return has("ipc.conn"); }));
    release.set_value();
    EXPECT_TRUE(client.reply());
}

TEST_F(IpcServerTest, RealPeerLookupNamesTheConnectingAccount) {
    auto server = startServer(IpcServer::platformPeerLookup);
    Client client(socketPath);
    auto reply = client.request(statusCommand());
    ASSERT_TRUE(reply);
    // Client and server run in one process, so the peer's account is this process's effective uid.
    const auto self = platform::accountName(::geteuid());
    ASSERT_TRUE(self);
    EXPECT_EQ(reply->dataJson, *self + ":status");
}

// A client that sends its request a byte at a time, each byte well within
// the time-out of a single receive, is still cut off at the deadline of
// the whole request.
TEST_F(IpcServerTest, TheWholeRequestHasOneDeadline) {
    // A 500 ms deadline for the whole request.
    auto server = startServer(named("alice"), echo, 500ms);
    Client slow(socketPath);
    const std::string request = statusCommand().toJson();
    // The header announces the full request, so the server waits for every byte.
    slow.sendHeader(static_cast<int32_t>(request.size()));
    std::atomic<bool> done{false};
    // One byte every 100 ms: a request of more than five bytes cannot complete within 500 ms, yet
    // no single gap reaches the deadline.
    std::thread trickler([&] {
        for (size_t i = 0; i < request.size() && !done; ++i) {
            slow.sendRaw(request.substr(i, 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto reply = slow.reply();
    // exchange both records whether the trickler was still sending when the reply came and tells
    // it to stop.
    const bool stillTrickling = !done.exchange(true);
    trickler.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::fail("ioError(" + std::to_string(EAGAIN) + ")"));
    EXPECT_TRUE(stillTrickling) << "served only once the whole request had arrived";
}

// One account holds at most its share of the connections; another account
// is served while the first sits at its share. The superuser, who owns the
// daemon anyway, is held only to the cap.
TEST_F(IpcServerTest, EachAccountHoldsAtMostItsShareOfTheConnections) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocking = [released](const PipeCommand& command, const std::string& user, const IpcServer::AccountLog&) {
        // Only requests from uid 1000 and root are held. uid 1001's lookup gives the name that
        // passes straight through.
        if (user != "alice") released.wait();
        return echo(command, user, {});
    };
    // The account of a connection is the uid it was accepted under; its name
    // is looked up later, on its own thread.
    std::atomic<uid_t> nextUid{1000};
    std::mutex uidsMutex;
    std::map<int, uid_t> uidByFd;
    auto idOf = [&](int fd) {
        std::lock_guard lock(uidsMutex);
        // The uid is read from nextUid when the connection is accepted and kept by descriptor, so
        // nameOf later sees the uid that was current then.
        return std::optional<uid_t>(uidByFd[fd] = nextUid.load());
    };
    auto nameOf = [&](int fd) {
        std::lock_guard lock(uidsMutex);
        const uid_t uid = uidByFd.at(fd);
        return std::optional<std::string>(uid == 1000 ? "mallory" : uid == 0 ? "root" : "alice");
    };
    // Global cap 8, share 3: uid 1000 holds 3 and its fourth is refused. uid 1001 is still served,
    // and root then takes 4 more, reaching 7 of 8, past the share.
    IpcServerOptions options{socketPath, 10s, 8};
    options.maxConnectionsPerAccount = 3;
    auto server = std::make_unique<IpcServer>(options, blocking, nameOf, idOf);
    server->start();
    // Declared after the server, so it is destroyed before it and held dispatches end before the
    // server's destructor waits for them.
    Release releaseHeld{release};

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(socketPath));
        held.back()->sendFrame(statusCommand().toJson());
        ASSERT_TRUE(eventually([&] { return server->liveConnections() == unsigned(i + 1); }));
    }
    Client surplus(socketPath);
    EXPECT_FALSE(surplus.reply());
    EXPECT_TRUE(eventually(
        [&] { return logs.contains("IPC connection refused for uid 1000: 3 of its connections are already being served"); }));

    // uid 1001's requests are not held, so each one returns at once while uid 1000 stays at its
    // share.
    nextUid = 1001;
    for (int i = 0; i < 3; ++i) {
        Client other(socketPath);
        EXPECT_EQ(other.request(statusCommand()), PipeResponse::ok(std::optional<std::string>("alice:status")));
    }
    // uid 0 is looked up as root, whose requests are held, so each adds one to the live count.
    nextUid = 0;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(socketPath));
        held.back()->sendFrame(statusCommand().toJson());
        ASSERT_TRUE(eventually([&] { return server->liveConnections() == unsigned(3 + i + 1); }));
    }
    releaseHeld.now();
    for (auto& client : held) EXPECT_TRUE(client->reply());
}

// A flood of bad requests from one account leaves a few lines and then one
// line with the count, once its burst is over; another account's lines are
// not held back by it.
TEST_F(IpcServerTest, EachAccountsErrorLinesAreRateLimited) {
    std::atomic<uid_t> nextUid{1000};
    std::atomic<bool> asAlice{false};
    IpcServerOptions options{socketPath, 10s, 128};
    // Three lines per account per five-second window.
    options.logLinesPerAccount = 3;
    options.logWindow = 5s;
    auto server = std::make_unique<IpcServer>(
        options, echo, [&](int) { return std::optional<std::string>(asAlice ? "alice" : "mallory"); },
        [&](int) { return std::optional<uid_t>(nextUid.load()); });
    server->start();

    // Each bad request is answered after its line is written.
    auto badRequest = [&] {
        Client client(socketPath);
        client.sendHeader(0);
        EXPECT_EQ(client.reply(), PipeResponse::fail("invalidLength(0)"));
    };
    // Twenty bad requests from uid 1000: three are logged and seventeen are counted as suppressed.
    for (int i = 0; i < 20; ++i) badRequest();
    nextUid = 1001;
    asAlice = true;
    badRequest();
    // uid 1001's line is written even while uid 1000 is being suppressed.
    EXPECT_TRUE(logs.contains("IPC error from alice: invalidLength(0)"));
    EXPECT_TRUE(eventually([&] { return logs.contains("Suppressed 17 more IPC log lines for uid 1000"); }));
    size_t mallorys = 0;
    for (const auto& line : logs.lines())
        if (line.message.find("mallory") != std::string::npos) ++mallorys;
    // Exactly the three allowed lines carry uid 1000's account name.
    EXPECT_EQ(mallorys, 3u);

    // A new burst starts with lines of its own.
    nextUid = 1000;
    asAlice = false;
    logs.clear();
    badRequest();
    EXPECT_TRUE(logs.contains("IPC error from mallory: invalidLength(0)"));
}

// The uid a test client stands for, from the address it connected from
// ("<directory>/as-<uid>-<n>").
std::optional<uid_t> uidFromPeerAddress(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // Only a client that bound its own address has a path here; an unbound peer yields no uid.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    const std::string path(address.sun_path);
    const size_t at = path.rfind("/as-");
    if (at == std::string::npos) return std::nullopt;
    // stoul stops at the dash before the serial, so a path ending in as-1003-17 gives uid 1003.
    return static_cast<uid_t>(std::stoul(path.substr(at + 4)));
}

// Eight accounts each take every connection they can and hold them; root
// and a ninth account are still served, request after request, with the
// production cap and share.
TEST_F(IpcServerTest, AccountsHoldingTheirSharesLeaveRoomForRootAndANewcomer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocking = [released](const PipeCommand& command, const std::string& user, const IpcServer::AccountLog&) {
        // Only root and the newcomer are answered at once; every holder waits for release.
        if (user != "root" && user != "newcomer") released.wait();
        return echo(command, user, {});
    };
    auto nameOf = [](int fd) -> std::optional<std::string> {
        const auto uid = uidFromPeerAddress(fd);
        if (!uid) return std::nullopt;
        if (*uid == 0) return "root";
        if (*uid == 2000) return "newcomer";
        return "holder" + std::to_string(*uid);
    };
    const IpcServerOptions options{socketPath};
    ASSERT_EQ(options.maxConnections, 128u);
    // With the production defaults, eight accounts at sixteen each could take all 128 connections,
    // and the test shows root and a ninth account are still served.
    ASSERT_EQ(options.maxConnectionsPerAccount, 16u);
    auto server = std::make_unique<IpcServer>(options, blocking, nameOf, uidFromPeerAddress);
    server->start();
    Release releaseHeld{release};

    int serial = 0;
    auto clientAs = [&](uid_t uid) {
        // The serial keeps each bind path unique, since binding to a path that already exists
        // fails.
        const std::string from = dir.file("as-" + std::to_string(uid) + "-" + std::to_string(serial++));
        return std::make_unique<Client>(socketPath, from);
    };
    // Each of the eight tries for more than its share, taking turns.
    std::vector<std::pair<uid_t, std::unique_ptr<Client>>> holders;
    // Twenty rounds for each of eight uids make twenty attempts per uid, four more than a share of
    // sixteen.
    for (int round = 0; round < 20; ++round)
        for (uid_t uid = 1001; uid <= 1008; ++uid) {
            holders.emplace_back(uid, clientAs(uid));
            holders.back().second->offerFrame(statusCommand().toJson());
        }
    // Every attempt has been decided: held by the server, or closed.
    ASSERT_TRUE(eventually([&] {
        size_t closed = 0;
        for (const auto& [uid, client] : holders) closed += client->answeredOrClosed();
        // Settled once every attempt is either counted live by the server or closed on the client
        // side.
        return server->liveConnections() + closed == holders.size();
    }));
    const unsigned held = server->liveConnections();
    for (uid_t uid = 1001; uid <= 1008; ++uid) {
        size_t refused = 0;
        for (const auto& [owner, client] : holders) refused += owner == uid && client->answeredOrClosed();
        // Each holder had at least one attempt refused, so it is at whatever limit the server
        // applied to it.
        EXPECT_GT(refused, 0u) << "uid " << uid << " holds all it may";
    }

    for (int i = 0; i < 20; ++i) {
        const auto served = [](const char* text) { return PipeResponse::ok(std::optional<std::string>(text)); };
        EXPECT_EQ(clientAs(2000)->request(statusCommand()), served("newcomer:status")) << "request " << i;
        EXPECT_EQ(clientAs(0)->request(statusCommand()), served("root:status")) << "request " << i;
    }
    // The newcomer's and root's connections have all ended, leaving only the holders live.
    EXPECT_TRUE(eventually([&] { return server->liveConnections() == held; }));
    releaseHeld.now();
    // Refused clients were already closed. The held ones get their replies now that dispatch is
    // released.
    for (auto& [uid, client] : holders)
        if (!client->answeredOrClosed()) EXPECT_TRUE(client->reply());
}

// One account sending thousands of commands leaves a bounded number of
// command lines and one line with the count of the rest; another account's
// command lines still appear.
TEST_F(IpcServerTest, EachAccountsCommandLinesAreRateLimited) {
    std::atomic<bool> asAlice{false};
    IpcServerOptions options{socketPath, 10s, 128};
    // One window for the whole test: the count comes when the server stops.
    options.logWindow = std::chrono::hours(1);
    auto server = std::make_unique<IpcServer>(
        options, echo, [&](int) { return std::optional<std::string>(asAlice ? "alice" : "mallory"); },
        [&](int) { return std::optional<uid_t>(asAlice ? 1001 : 1000); });
    server->start();

    // Three thousand status commands from uid 1000.
    constexpr int flood = 3000;
    for (int i = 0; i < flood; ++i) ASSERT_TRUE(Client(socketPath).request(statusCommand()));
    asAlice = true;
    PipeCommand other;
    other.command = CommandType::getConfigInfo;
    ASSERT_TRUE(Client(socketPath).request(other));
    // Destroying the server stops it, which writes the count for the still-open window.
    server.reset();

    size_t mallorys = 0;
    for (const auto& line : logs.lines()) mallorys += line.message == "Command status from mallory";
    // Exactly commandLinesPerAccount command lines are logged, and the count line covers the rest
    // of the flood.
    EXPECT_EQ(mallorys, options.commandLinesPerAccount);
    EXPECT_TRUE(logs.contains("Suppressed " + std::to_string(flood - options.commandLinesPerAccount) +
                              " more IPC log lines for uid 1000"));
    EXPECT_TRUE(logs.contains("Command getConfigInfo from alice"));
    for (const auto& line : logs.lines())
        if (line.message.rfind("Suppressed", 0) == 0) EXPECT_FALSE(line.error) << "a count of command lines";
}

} // namespace
} // namespace tessaron
