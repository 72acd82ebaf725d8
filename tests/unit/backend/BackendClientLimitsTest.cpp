// Bounds on what one management-server request may cost: the size of the
// reply it keeps in memory and the time it may take as a whole.
#include <gmock/gmock.h>

#include <functional>
#include <map>

#include "BackendTestSupport.h"
#include "Eventually.h"
#include "base/Log.h"

namespace tessaron::test {
namespace {

using nlohmann::json;
using ts::Behaviour;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kReplyCap = 4 * kMiB;

// One request of each kind, reduced to whether it came back as a success.
struct Call {
    const char* name;
    std::string path; // as scripted on the server, without the query
    std::function<asio::awaitable<bool>(BackendClient&)> succeeded;
};

asio::awaitable<bool> gotReply(asio::awaitable<std::optional<BackendClient::Reply>> request) {
    auto reply = co_await std::move(request);
    co_return reply.has_value();
}

asio::awaitable<bool> gotText(asio::awaitable<std::string> request) {
    auto text = co_await std::move(request);
    co_return !text.empty();
}

std::vector<Call> managementRequests() {
    return {
        {"register", "/api/clients/register",
         [](BackendClient& c) { return gotReply(c.registerClient(kClientId, "mac-01", "alice", {}, true)); }},
        {"poll", "/api/clients/poll", [](BackendClient& c) { return gotReply(c.poll(kClientId, false)); }},
        {"pending profile", "/api/clients/pending-config",
         [](BackendClient& c) { return gotReply(c.getPendingConfig(kClientId)); }},
        {"version", "/api/version/macos", [](BackendClient& c) { return gotReply(c.getVersion()); }},
        {"two-factor confirmation", "/api/clients/mfa/enroll-confirm",
         [](BackendClient& c) { return c.confirmMfaEnrollment(kClientId, "123456"); }},
        {"log upload", "/api/clients/logs", [](BackendClient& c) { return c.uploadLogs(kClientId, "gz", "Admin"); }},
    };
}

// The line a request logs when it fails: its method, its path with the
// query, " failed: " and why.
std::string failureLine(const std::string& path, const std::string& why) {
    static const std::map<std::string, std::string> sent = {
        {"/api/clients/register", "POST /api/clients/register"},
        {"/api/clients/poll", "GET /api/clients/poll?clientKey=" + kClientId + "&trayRunning=false"},
        {"/api/clients/pending-config", "GET /api/clients/pending-config?clientKey=" + kClientId},
        {"/api/version/macos", "GET /api/version/macos"},
        {"/api/clients/mfa/enroll-confirm", "POST /api/clients/mfa/enroll-confirm"},
        {"/api/clients/logs", "POST /api/clients/logs"},
    };
    return sent.at(path) + " failed: " + why;
}

using BackendLimits = BackendFixture;

// A reply far above the cap, sent as fast as the client reads, with and
// without a Content-Length: the request fails with one line, and the client
// stops reading long before the server has sent it all.
TEST_F(BackendLimits, AnOversizedReplyEndsTheRequestUnread) {
    auto& c = makeClient();
    const std::size_t size = 64 * kMiB;
    for (const bool declared : {false, true}) {
        for (const auto& call : managementRequests()) {
            SCOPED_TRACE(std::string(call.name) + (declared ? ", with its length" : ", chunked"));
            server.clearScripts();
            server.script(call.path, Behaviour::flood(size, declared));
            const std::size_t index = server.floods().size();
            LogCapture logs;

            EXPECT_FALSE(run(call.succeeded(c)));
            EXPECT_THAT(logs.lines(), ::testing::ElementsAre(::testing::Field(
                                          &LogLine::message, failureLine(call.path, "The reply is larger than 4 MiB."))));
            ASSERT_TRUE(eventually([&] {
                auto floods = server.floods();
                return floods.size() > index && floods[index].ended;
            }));
            const auto outcome = server.floods().at(index);
            EXPECT_EQ(outcome.path, call.path);
            EXPECT_LT(outcome.sent, size);
        }
    }
}

TEST_F(BackendLimits, AReplyOfExactlyTheCapIsTakenOneByteMoreIsNot) {
    auto& c = makeClient();
    struct Case {
        std::size_t size;
        bool declared;
        bool taken;
    } cases[] = {
        {kReplyCap, false, true},
        {kReplyCap, true, true},
        {kReplyCap + 1, false, false},
        {kReplyCap + 1, true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.size) + (tc.declared ? " bytes with their length" : " bytes chunked"));
        server.script("/api/clients/register", Behaviour::flood(tc.size, tc.declared));
        LogCapture logs;
        auto reply = run(c.registerClient(kClientId, "mac-01", "alice", {}, true));
        ASSERT_EQ(reply.has_value(), tc.taken);
        if (tc.taken) {
            EXPECT_EQ((*reply)["pad"].get<std::string>().size(), tc.size - 10);
            EXPECT_TRUE(logs.lines().empty());
        } else {
            EXPECT_TRUE(logs.contains("POST /api/clients/register failed: The reply is larger than 4 MiB."));
        }
    }
}

// The public-address lookup goes to another service, and its failures are
// silent; its reply is held to the same cap.
TEST_F(BackendLimits, AnOversizedPublicAddressIsNoAddress) {
    auto& c = makeClient();
    server.script("/ip", Behaviour::flood(64 * kMiB, false));
    EXPECT_EQ(run(c.getWanIp()), "");
    ASSERT_TRUE(eventually([&] { return !server.floods().empty() && server.floods()[0].ended; }));
    EXPECT_LT(server.floods()[0].sent, 64 * kMiB);
}

// A reply that keeps arriving a byte at a time never stays silent for the
// idle time-out, yet the request ends once its whole time is up. The
// limits are scaled down to a few seconds; each trickle lasts far longer.
TEST_F(BackendLimits, ATricklingReplyEndsAtTheRequestsTimeLimit) {
    auto o = options();
    o.timeouts.request = 2s;
    o.timeouts.upload = 2s;
    o.timeouts.poll = 2s;
    o.timeouts.pollReplyMargin = 2s;
    o.timeouts.wanIp = 2s;
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    const std::string body = json{{"IsActive", true}, {"pad", std::string(40, 'x')}}.dump();

    for (const auto& call : managementRequests()) {
        SCOPED_TRACE(call.name);
        server.clearScripts();
        server.script(call.path, Behaviour::trickle(body, 250ms));
        LogCapture logs;
        EXPECT_FALSE(run(call.succeeded(c)));
        // The two-factor confirmation and the upload log no transport failure.
        const bool logsFailures = call.path != "/api/clients/mfa/enroll-confirm" && call.path != "/api/clients/logs";
        if (logsFailures)
            EXPECT_TRUE(logs.contains(failureLine(call.path, "The request timed out.")));
        else
            EXPECT_TRUE(logs.lines().empty());
    }

    server.clearScripts();
    server.script("/ip", Behaviour::trickle("203.0.113.7" + std::string(49, ' '), 250ms));
    EXPECT_FALSE(run(gotText(c.getWanIp())));
}

} // namespace
} // namespace tessaron::test
