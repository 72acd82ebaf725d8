// What goes on the wire for each request and what comes back.
#include <gmock/gmock.h>

#include "BackendTestSupport.h"
#include "base/Log.h"

namespace tessaron::test {
namespace {

using nlohmann::json;
using ts::Behaviour;

// Every request to the management server must carry this User-Agent, and so must the
// public-address lookup.
const std::string kUserAgent = "Tessaron-macOS/1.11.16";

// Checks the three headers shared by the JSON requests. The key is passed in because rotation and
// restart change it.
void expectStandardHeaders(const ts::RecordedRequest& r, const std::string& key) {
    EXPECT_EQ(r.header("X-Api-Key"), key);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), kUserAgent);
}

using BackendRequests = BackendFixture;

// The status reply set on the server comes back unchanged as the parsed JSON object.
TEST_F(BackendRequests, RegisterSendsTheClientRecordAndReturnsTheStatusReply) {
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 7}});
    auto& c = makeClient();
    LogCapture logs;

    auto reply = run(c.registerClient(kClientId, "mac-01", "alice", {"Office", "Lab"}, true));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json({{"IsActive", true}, {"HeartbeatIntervalMinutes", 7}}));

    auto sent = server.requestsTo("/api/clients/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    expectStandardHeaders(sent[0], "key-1");
    // HostSid and UserSid go out empty, Platform is fixed, and Version matches the number in
    // kUserAgent. Profiles keeps the order it was given in.
    EXPECT_EQ(json::parse(sent[0].body), json({{"ClientKey", kClientId},
                                                {"Hostname", "mac-01"},
                                                {"HostSid", ""},
                                                {"Username", "alice"},
                                                {"UserSid", ""},
                                                {"Version", "1.11.16"},
                                                {"TrayRunning", true},
                                                {"Profiles", {"Office", "Lab"}},
                                                {"Platform", "macos"}}));
    EXPECT_TRUE(logs.lines().empty());

    // Without a user name the host name stands in.
    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "", {}, false)));
    // requestsTo keeps every request to the path in arrival order, so at(1) is the second register
    // call.
    auto second = json::parse(server.requestsTo("/api/clients/register").at(1).body);
    EXPECT_EQ(second["Username"], "mac-01");
    EXPECT_EQ(second["TrayRunning"], false);
    EXPECT_EQ(second["Profiles"], json::array());
}

// The poll runs as a future on the runtime's io context, so the test thread can go on while the
// server holds the request open.
TEST_F(BackendRequests, PollIsHeldWithoutHoldingTheClientAndReturnsThePushedReply) {
    auto& c = makeClient();
    auto pending = asio::co_spawn(runtime.io(), c.poll(kClientId, true), asio::use_future);
    // Waiting for one held poll ensures the register and offline calls below really overlap it. If
    // they were queued behind the poll, the run calls would hang.
    ASSERT_TRUE(server.waitForHeldPolls(1, 30s));

    // Other requests go through while the poll is held.
    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    run(c.notifyOffline(kClientId));

    // Releasing the held poll lets pending.get() return, carrying the pushed fields.
    server.pushPollReply(json{{"IsActive", true}, {"PendingConnect", "Office"}});
    auto reply = pending.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["PendingConnect"], "Office");

    auto polls = server.requestsTo("/api/clients/poll");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].target, "/api/clients/poll?clientKey=" + kClientId + "&trayRunning=true");
    expectStandardHeaders(polls[0], "key-1");

    // The empty object queued here answers the next poll, and an empty object still counts as a
    // reply.
    server.pushPollReply(json::object());
    ASSERT_TRUE(run(c.poll(kClientId, false)));
    EXPECT_EQ(server.requestsTo("/api/clients/poll").at(1).target,
              "/api/clients/poll?clientKey=" + kClientId + "&trayRunning=false");
}

TEST_F(BackendRequests, EventOfflinePendingConfigAndMfaConfirmation) {
    server.setPendingConfig({{"FileName", "Office"}, {"Content", "[Interface]\n"}});
    auto& c = makeClient();

    // logEvent returns nothing to check, so the request is inspected on the server instead.
    run(c.logEvent(kClientId, "Connect", "alice", "Office", "192.168.1.20", "203.0.113.7"));
    auto events = server.requestsTo("/api/clients/event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].method, "POST");
    expectStandardHeaders(events[0], "key-1");
    EXPECT_EQ(json::parse(events[0].body), json({{"ClientKey", kClientId},
                                                 {"EventType", "Connect"},
                                                 {"Username", "alice"},
                                                 {"TunnelName", "Office"},
                                                 {"LanIp", "192.168.1.20"},
                                                 {"WanIp", "203.0.113.7"}}));

    run(c.notifyOffline(kClientId));
    auto offline = server.requestsTo("/api/clients/offline");
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].method, "POST");
    EXPECT_EQ(offline[0].target, "/api/clients/offline?clientKey=" + kClientId);
    // notifyOffline carries the client key only in the query and sends an empty body.
    EXPECT_EQ(offline[0].body, "");
    expectStandardHeaders(offline[0], "key-1");

    auto pending = run(c.getPendingConfig(kClientId));
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)["FileName"], "Office");
    auto pendingSent = server.requestsTo("/api/clients/pending-config");
    ASSERT_EQ(pendingSent.size(), 1u);
    EXPECT_EQ(pendingSent[0].method, "GET");
    EXPECT_EQ(pendingSent[0].target, "/api/clients/pending-config?clientKey=" + kClientId);
    expectStandardHeaders(pendingSent[0], "key-1");

    EXPECT_TRUE(run(c.confirmMfaEnrollment(kClientId, "123456")));
    auto confirm = server.requestsTo("/api/clients/mfa/enroll-confirm");
    ASSERT_EQ(confirm.size(), 1u);
    expectStandardHeaders(confirm[0], "key-1");
    EXPECT_EQ(json::parse(confirm[0].body), json({{"ClientKey", kClientId}, {"Code", "123456"}}));

    // Confirmation failures return false without a log line, whether from a 400 reply or a reset
    // connection. A 204 with no body counts as success.
    LogCapture logs;
    server.script("/api/clients/mfa/enroll-confirm", Behaviour::respond(400, "{\"error\":\"bad code\"}"));
    EXPECT_FALSE(run(c.confirmMfaEnrollment(kClientId, "000000")));
    server.script("/api/clients/mfa/enroll-confirm", Behaviour::respond(204, ""));
    EXPECT_TRUE(run(c.confirmMfaEnrollment(kClientId, "000000")));
    server.script("/api/clients/mfa/enroll-confirm", Behaviour::reset());
    EXPECT_FALSE(run(c.confirmMfaEnrollment(kClientId, "000000")));
    EXPECT_TRUE(logs.lines().empty());
}

// The channel query is added only when the channel, compared without regard to case, equals
// "beta". Trailing blanks, empty, absent or "stable" send the plain path. For example, "BETA"
// sends channel=beta and "beta " sends no query.
TEST_F(BackendRequests, VersionQueryFollowsTheChannel) {
    server.setVersionReply("stable", {{"version", "1.11.17"}});
    server.setVersionReply("beta", {{"version", "1.12.0"}});
    auto& c = makeClient();
    struct Case {
        std::optional<std::string> channel;
        std::string target;
    } cases[] = {
        {"beta", "/api/version/macos?channel=beta"},
        {"BETA", "/api/version/macos?channel=beta"},
        {"beta ", "/api/version/macos"},
        {std::nullopt, "/api/version/macos"},
        {"stable", "/api/version/macos"},
        {"Beta", "/api/version/macos?channel=beta"},
        {"", "/api/version/macos"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.channel.value_or("(none)"));
        // Clearing earlier requests lets each case expect exactly one.
        server.clearRequests();
        c.setChannel(tc.channel);
        auto reply = run(c.getVersion());
        ASSERT_TRUE(reply);
        auto sent = server.requestsTo("/api/version/macos");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, tc.target);
        // The expected reply depends on whether the beta query went out, since the server answers
        // per channel.
        EXPECT_EQ((*reply)["version"], tc.target.find("beta") != std::string::npos ? "1.12.0" : "1.11.17");
        expectStandardHeaders(sent[0], "key-1");
    }
}

// An empty server address makes the client unconfigured. Every call then returns its failure value
// with no request and no log line.
TEST_F(BackendRequests, WithoutServerAddressNothingIsSent) {
    auto& c = makeClient("", "key-1");
    EXPECT_FALSE(c.isConfigured());
    LogCapture logs;
    EXPECT_FALSE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    EXPECT_FALSE(run(c.poll(kClientId, true)));
    run(c.notifyOffline(kClientId));
    run(c.logEvent(kClientId, "Disconnect", "alice", "Office", "", ""));
    EXPECT_FALSE(run(c.getPendingConfig(kClientId)));
    EXPECT_FALSE(run(c.getVersion()));
    EXPECT_FALSE(run(c.confirmMfaEnrollment(kClientId, "123456")));
    EXPECT_FALSE(run(c.uploadLogs(kClientId, "gz", "Admin")));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The raw listener keeps header lines as sent: their order, and a header
// whose value is empty.
std::vector<std::string> ownHeaders(const ts::RecordedRequest& r) {
    // Keeps only the client's own three headers, in received order, as "name: value" lines, so
    // headers the transport adds do not affect the comparison.
    std::vector<std::string> lines;
    for (const auto& [name, value] : r.headers)
        if (name == "X-Api-Key" || name == "Content-Type" || name == "User-Agent")
            lines.push_back(name + ": " + value);
    return lines;
}

// The raw listener preserves header order and empty values. The JSON requests send key, content
// type and user agent in that order, while the upload sends its multipart content type last. An
// empty key still produces an X-Api-Key header with no value.
TEST_F(BackendRequests, HeaderOrderAndAnEmptyKey) {
    auto& c = makeClient(server.rawBaseUrl(), "");
    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    ASSERT_TRUE(run(c.poll(kClientId, true)));
    ASSERT_TRUE(run(c.confirmMfaEnrollment(kClientId, "1")));
    ASSERT_TRUE(run(c.uploadLogs(kClientId, "gz", "Admin")));
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::string> standard = {"X-Api-Key: ", "Content-Type: application/json",
                                               "User-Agent: " + kUserAgent};
    // The first three recorded requests are register, poll and confirmation, in the order they
    // were run.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].listener, "raw");
        EXPECT_EQ(ownHeaders(sent[i]), standard) << sent[i].target;
    }
    auto upload = ownHeaders(sent[3]);
    ASSERT_EQ(upload.size(), 3u);
    EXPECT_EQ(upload[0], "X-Api-Key: ");
    EXPECT_EQ(upload[1], "User-Agent: " + kUserAgent);
    EXPECT_THAT(upload[2], ::testing::StartsWith("Content-Type: multipart/form-data; boundary=----TessaronBoundary"));

    // A key of blanks only still sends the header.
    server.clearRequests();
    // A second client made with a blank-only key checks that register and upload both still carry
    // the header.
    auto& blank = makeClient(server.rawBaseUrl(), " \t");
    ASSERT_TRUE(run(blank.registerClient(kClientId, "mac-01", "alice", {}, true)));
    ASSERT_TRUE(run(blank.uploadLogs(kClientId, "gz", "Admin")));
    sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) EXPECT_TRUE(r.header("X-Api-Key")) << r.target;
}

// {"x":[10,10,...]} with count elements: three bytes each.
std::string manyValues(std::size_t count) {
    // For example, count 3 gives {"x":[10,10,10]}. With the root object and the array that makes
    // count + 2 values, so 99,998 elements hit exactly the 100,000 limit and 99,999 exceed it.
    std::string text = R"({"x":[)";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",10" : "10";
    return text + "]}";
}

// Non-object JSON, HTML and truncated bodies fail silently. An empty 200 or 204 becomes an empty
// object, and any 2xx object is returned. Only the depth and value limits, HTTP error statuses and
// transport failures log, each as one non-error line.
TEST_F(BackendRequests, ReplyHandling) {
    auto& c = makeClient();
    const std::string path = "/api/clients/register";
    const std::string failed = "POST /api/clients/register failed: ";
    // Depth counts the root object as level one. {"x": followed by 64 brackets is 65 levels and is
    // refused, while 63 brackets is 64 levels and is kept. The million-element body stays under
    // the size cap but trips the value cap.
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::optional<json> result;
        std::optional<std::string> logLine; // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"object", Behaviour::respond(200, R"({"IsActive":false})"), json{{"IsActive", false}}, std::nullopt},
        {"204", Behaviour::respond(204, ""), json::object(), std::nullopt},
        {"200 empty", Behaviour::respond(200, ""), json::object(), std::nullopt},
        {"201 object", Behaviour::respond(201, R"({"a":1})"), json{{"a", 1}}, std::nullopt},
        {"array", Behaviour::respond(200, R"([{"IsActive":true}])"), std::nullopt, std::nullopt},
        {"string", Behaviour::respond(200, R"("text")"), std::nullopt, std::nullopt},
        {"number", Behaviour::respond(200, "42"), std::nullopt, std::nullopt},
        {"null", Behaviour::respond(200, "null"), std::nullopt, std::nullopt},
        {"html", Behaviour::respond(200, "<html><body>Gateway</body></html>", "text/html"), std::nullopt,
         std::nullopt},
        {"truncated json", Behaviour::respond(200, R"({"IsActive":)"), std::nullopt, std::nullopt},
        {"nested 65 deep", Behaviour::respond(200, R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}"),
         std::nullopt, failed + "the reply is nested deeper than 64 levels"},
        {"nested 64 deep", Behaviour::respond(200, R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}"),
         json{{"x", json::parse(std::string(63, '[') + std::string(63, ']'))}}, std::nullopt},
        // The root, the array and its elements: 100,000 values at most.
        {"100,000 values", Behaviour::respond(200, manyValues(99998)), json::parse(manyValues(99998)), std::nullopt},
        {"100,001 values", Behaviour::respond(200, manyValues(99999)), std::nullopt,
         failed + "the reply holds more than 100000 values"},
        {"1,000,000 sibling values in 3 MB", Behaviour::respond(200, manyValues(1000000)), std::nullopt,
         failed + "the reply holds more than 100000 values"},
        {"500", Behaviour::respond(500, R"({"error":"x"})"), std::nullopt, "HTTP 500 POST /api/clients/register"},
        {"404 html", Behaviour::respond(404, "<html/>", "text/html"), std::nullopt,
         "HTTP 404 POST /api/clients/register"},
        {"redirect not followed", Behaviour::redirect("https://127.0.0.1:1/elsewhere"), std::nullopt,
         "HTTP 302 POST /api/clients/register"},
        {"reset", Behaviour::reset(), std::nullopt, failed},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Scripting replaces the previous case's behaviour on the same path, and clearing requests
        // lets the single-request check hold for each case.
        server.script(path, tc.behaviour);
        server.clearRequests();
        LogCapture logs;
        auto reply = run(c.registerClient(kClientId, "mac-01", "alice", {}, true));
        EXPECT_EQ(reply, tc.result);
        EXPECT_EQ(server.requests().size(), 1u); // a redirect is never followed
        auto lines = logs.lines();
        if (!tc.logLine) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].error);
        // A line ending in ": " is matched as a prefix because the transport's reason after it
        // varies.
        if (tc.logLine->ends_with(": "))
            EXPECT_THAT(lines[0].message, ::testing::StartsWith(*tc.logLine));
        else
            EXPECT_EQ(lines[0].message, *tc.logLine);
    }
}

// Both idle limits are cut to three seconds so the stalled poll fails quickly. The poll logs its
// time-out like any other request.
TEST_F(BackendRequests, IdleTimeoutEndsAStallButNotASlowTrickle) {
    auto o = options();
    o.timeouts.poll = 3s;
    o.timeouts.request = 3s;
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    const std::string pollPath = "/api/clients/poll?clientKey=" + kClientId + "&trayRunning=false";

    server.script("/api/clients/poll", Behaviour::stall());
    {
        LogCapture logs;
        EXPECT_FALSE(run(c.poll(kClientId, false)));
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "GET " + pollPath + " failed: The request timed out.");
    }

    // Sixteen bytes a third of a second apart: longer in total than the
    // time-out, but never silent for that long.
    server.script("/api/clients/poll", Behaviour::trickle(R"({"IsActive":1}  )", 300ms));
    {
        LogCapture logs;
        // Sixteen bytes 300 ms apart take about 4.8 s in all, past the 3 s limit, yet no gap comes
        // near it, so the reply is accepted.
        auto reply = run(c.poll(kClientId, false));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["IsActive"], 1);
        EXPECT_TRUE(logs.lines().empty());
    }
}

// With the server stopped, only getVersion logs its failure. Confirmation, upload and address
// lookup fail silently, and the lookup gives an empty string.
TEST_F(BackendRequests, ServerDown) {
    auto& c = makeClient();
    server.stop();
    LogCapture logs;
    EXPECT_FALSE(run(c.getVersion()));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, ::testing::StartsWith("GET /api/version/macos failed: "));
    logs.clear();
    EXPECT_FALSE(run(c.confirmMfaEnrollment(kClientId, "1")));
    EXPECT_FALSE(run(c.uploadLogs(kClientId, "gz", "Admin")));
    EXPECT_EQ(run(c.getWanIp()), "");
    EXPECT_TRUE(logs.lines().empty());
}

// A new key is adopted at once, logged without its value, and written to the data directory's
// apikey file with owner-only mode 0600.
TEST_F(BackendRequests, KeyRotation) {
    auto& c = makeClient();
    LogCapture logs;
    c.setApiKey(std::string("key-2"));
    EXPECT_EQ(c.currentApiKey(), "key-2");
    EXPECT_TRUE(logs.contains("Adopted rotated client API key from backend."));
    EXPECT_EQ(platform::readFile(dataDir + "/apikey"), "key-2");
    EXPECT_EQ(fileMode(dataDir + "/apikey"), 0600u);

    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    // The next request already uses the rotated key.
    EXPECT_EQ(server.requestsTo("/api/clients/register").back().header("X-Api-Key"), "key-2");

    // Unchanged, empty or absent: nothing happens.
    logs.clear();
    c.setApiKey(std::string("key-2"));
    c.setApiKey(std::string());
    c.setApiKey(std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(c.currentApiKey(), "key-2");

    // A key that could end or cut short its header line is refused.
    for (const std::string& bad : {std::string("key-3\r\nX-Injected: 1"), std::string("key-3\n"),
                                  std::string("key\0-3", 7)}) {
        // Each refused key logs one error line and leaves the current key and the stored file
        // unchanged. The NUL case is built with an explicit length of 7, so the string is not cut
        // at the NUL.
        logs.clear();
        c.setApiKey(bad);
        EXPECT_EQ(c.currentApiKey(), "key-2");
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].error);
        // The refusal line must not echo any part of the refused key.
        EXPECT_EQ(lines[0].message.find("key-3"), std::string::npos);
    }
    EXPECT_EQ(platform::readFile(dataDir + "/apikey"), "key-2");

    // The key survives a restart and beats the settings value.
    auto& restarted = makeClient(server.baseUrl(), "settings-key");
    // The stored file wins over the settings key passed to the new client, so a restart keeps the
    // rotated key.
    EXPECT_EQ(restarted.currentApiKey(), "key-2");
}

// A rotated key that cannot be written is used all the same, tried again
// at every heartbeat with one line for the whole run of failures, and
// written once the directory can take it.
TEST_F(BackendRequests, ARotatedKeyThatCannotBeWrittenIsWrittenAtALaterHeartbeat) {
    auto o = options();
    const std::string blocker = dataDir + "/blocker";
    platform::writeFileAtomic(blocker, "x", 0600);
    // The data directory sits under a regular file, so writing the key fails until that file is
    // removed.
    o.dataDirectory = blocker + "/data"; // cannot be made while a file is in the way
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    LogCapture logs;
    c.setApiKey(std::string("key-2"));
    EXPECT_EQ(c.currentApiKey(), "key-2");
    // Three heartbeats with failed writes still produce only one error line, and each heartbeat
    // sends the new key.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    EXPECT_EQ(server.requestsTo("/api/clients/register").back().header("X-Api-Key"), "key-2");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].error);
    // rfind at position 0 checks that the message starts with the prefix while ignoring the
    // varying reason after it.
    EXPECT_EQ(lines[0].message.rfind("Could not persist rotated API key: ", 0), 0u) << lines[0].message;

    logs.clear();
    std::filesystem::remove(blocker);
    // Once the blocker is gone, the next heartbeat writes the key and logs success.
    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    EXPECT_EQ(platform::readFile(o.dataDirectory + "/apikey"), "key-2");
    EXPECT_TRUE(logs.contains("Persisted the rotated client API key."));
    logs.clear();
    ASSERT_TRUE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    EXPECT_TRUE(logs.lines().empty()) << "written once";

    // The next start reads it.
    EXPECT_EQ(makeClient(server.baseUrl(), "key-1", o).currentApiKey(), "key-2");
}

// The key text must stay out of every log line, whether from an HTTP error, a reset connection or
// a failed write.
TEST_F(BackendRequests, KeyIsNeverLogged) {
    auto& c = makeClient(server.baseUrl(), "secret-key-one");
    LogCapture logs;
    c.setApiKey(std::string("secret-key-two"));
    server.script("/api/clients/register", Behaviour::respond(500, "{}"));
    run(c.registerClient(kClientId, "mac-01", "alice", {}, true));
    server.script("/api/clients/register", Behaviour::reset());
    run(c.registerClient(kClientId, "mac-01", "alice", {}, true));
    // Persisting fails when the data directory cannot be made.
    auto o = options();
    // The first client has just written dataDir/apikey as a file, so a directory beneath it cannot
    // be made.
    o.dataDirectory = dataDir + "/apikey/sub";
    auto& broken = makeClient(server.baseUrl(), "secret-key-one", o);
    broken.setApiKey(std::string("secret-key-three"));
    EXPECT_EQ(broken.currentApiKey(), "secret-key-three");
    EXPECT_TRUE(logs.containsPart("Could not persist rotated API key: "));
    EXPECT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret-key"), std::string::npos) << line.message;
}

// Builds the expected upload body. It has three parts: clientKey, trigger, and the gzip file under
// a fixed name with an application/gzip type. Each part is opened by "--" plus the boundary, lines
// end in CRLF, and the body closes with the boundary followed by "--".
std::string multipart(const std::string& boundary, const std::string& clientId, const std::string& trigger,
                      const std::string& gz) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"clientKey\"\r\n\r\n" + clientId + "\r\n" +
           "--" + boundary + "\r\nContent-Disposition: form-data; name=\"trigger\"\r\n\r\n" + trigger + "\r\n" + "--" +
           boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tessaron-logs.log.gz\"\r\n"
           "Content-Type: application/gzip\r\n\r\n" +
           gz + "\r\n--" + boundary + "--\r\n";
}

// The bodies are compared byte for byte, and each upload must draw a fresh boundary. Failure
// statuses such as 500 and 413 return false without logging.
TEST_F(BackendRequests, LogUploadsAreByteExactWithANewBoundaryEachTime) {
    // gzip of "daemon log line\n"
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4c\xcd\xcd\xcf\x53\xc8\xc9\x4f\x57\xc8\xc9"
                         "\xcc\x4b\xe5\x02\x00\x44\x07\x4d\xf6\x10\x00\x00\x00",
                         36);
    auto& c = makeClient();
    EXPECT_TRUE(run(c.uploadLogs(kClientId, gz, "Admin")));
    EXPECT_TRUE(run(c.uploadLogs(kClientId, gz, "User request")));

    auto uploads = server.requestsTo("/api/clients/logs");
    ASSERT_EQ(uploads.size(), 2u);
    std::vector<std::string> boundaries;
    const std::string triggers[] = {"Admin", "User request"};
    for (size_t i = 0; i < uploads.size(); ++i) {
        const auto& r = uploads[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("X-Api-Key"), "key-1");
        EXPECT_EQ(r.header("User-Agent"), kUserAgent);
        auto contentType = r.header("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        ASSERT_THAT(contentType, ::testing::StartsWith(prefix));
        // The boundary is everything after the prefix. It must be a fixed label followed by
        // uppercase hex groups of 8-4-4-4-12.
        const std::string boundary = contentType.substr(prefix.size());
        EXPECT_THAT(boundary, ::testing::MatchesRegex("----TessaronBoundary[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                      "[0-9A-F]{4}-[0-9A-F]{12}"));
        EXPECT_EQ(r.body, multipart(boundary, kClientId, triggers[i], gz));
        ASSERT_EQ(r.parts.size(), 3u);
        // The server's decoded third part must round-trip the compressed bytes.
        EXPECT_EQ(r.parts[2].gunzipped, "daemon log line\n");
        boundaries.push_back(boundary);
    }
    EXPECT_NE(boundaries[0], boundaries[1]);

    LogCapture logs;
    server.script("/api/clients/logs", Behaviour::respond(500, "{}"));
    EXPECT_FALSE(run(c.uploadLogs(kClientId, gz, "Admin")));
    server.script("/api/clients/logs", Behaviour::respond(413, "too large", "text/plain"));
    EXPECT_FALSE(run(c.uploadLogs(kClientId, gz, "Admin")));
    EXPECT_TRUE(logs.lines().empty());
}

// The lookup sends User-Agent but never the API key. Its body is trimmed of surrounding blanks and
// line ends even on a 503, and invalid UTF-8 bytes become U+FFFD. A reset gives an empty string,
// and without a script the server answers with the caller's address.
TEST_F(BackendRequests, PublicAddressLookup) {
    auto& c = makeClient();
    struct Case {
        const char* name;
        std::optional<Behaviour> behaviour;
        std::string result;
    } cases[] = {
        {"address and line end", Behaviour::respond(200, "203.0.113.7\n", "text/plain"), "203.0.113.7"},
        {"error page body", Behaviour::respond(503, "  Service busy\r\n", "text/plain"), "Service busy"},
        {"not UTF-8", Behaviour::respond(200, "1.2.3.4\xff", "text/plain"), "1.2.3.4\xEF\xBF\xBD"},
        {"empty", Behaviour::respond(200, "", "text/plain"), ""},
        {"default echo", std::nullopt, "127.0.0.1"},
        {"reset", Behaviour::reset(), ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Scripts are cleared so the default case reaches the server's own answer rather than the
        // previous case's.
        server.clearScripts();
        server.clearRequests();
        if (tc.behaviour) server.script("/ip", *tc.behaviour);
        EXPECT_EQ(run(c.getWanIp()), tc.result);
        auto sent = server.requestsTo("/ip");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("User-Agent"), kUserAgent);
        EXPECT_FALSE(sent[0].header("X-Api-Key"));
    }
}

} // namespace
} // namespace tessaron::test
