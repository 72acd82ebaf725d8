// tessarond as a process given JSON nested far deeper than any real reply or
// request: from the management server (heartbeat, long poll, pending
// profile, update check) and over its own socket. Each is one failed request
// and the daemon goes on serving.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "DaemonProcess.h"
#include "PointAtServer.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reply that would activate the machine, but for one member nested 100,000 deep.
const std::string deepReply = R"({"IsActive":true,"x":)" + nestedArrays(100000) + "}";

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

// Lines of the daemon's output that begin with start and end with end.
std::size_t countLines(const std::string& text, const std::string& start, const std::string& end) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = text.find('\n', at);
        if (next == std::string::npos) next = text.size();
        const std::string_view line(text.data() + at, next - at);
        if (line.starts_with(start) && line.ends_with(end)) ++count;
        at = next + 1;
    }
    return count;
}

class NestedJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; these tests need root";
    }

    // Loops a hundred times faster than in production.
    std::unique_ptr<DaemonProcess> startDaemon(ts::TestManagementServer& server) {
        pointAt(dir, server, fastLoops);
        auto daemon = std::make_unique<DaemonProcess>(dir);
        EXPECT_TRUE(eventually([&] { return daemon->errorOutput().find("Tessaron daemon started") != std::string::npos; }))
            << daemon->errorOutput();
        return daemon;
    }

    DaemonDirectory dir;
};

TEST_F(NestedJsonTest, ADeeplyNestedServerReplyIsOneFailedRequest) {
    ts::TestManagementServer server;
    server.script("/api/clients/register", ts::Behaviour::respond(200, deepReply));
    server.script("/api/clients/poll", ts::Behaviour::respond(200, deepReply));
    auto daemon = startDaemon(server);
    const std::string failed = " failed: the reply is nested deeper than 64 levels";
    auto registerLines = [&] { return countLines(daemon->errorOutput(), "[tessarond] POST /api/clients/register", failed); };
    auto pollLines = [&] { return countLines(daemon->errorOutput(), "[tessarond] GET /api/clients/poll?", failed); };

    // Several heartbeats and polls have been answered with it, and each made one line.
    ASSERT_TRUE(eventually([&] { return registerLines() >= 2 && pollLines() >= 2; })) << daemon->errorOutput();
    EXPECT_LE(registerLines(), server.requestsTo("/api/clients/register").size());
    EXPECT_LE(pollLines(), server.requestsTo("/api/clients/poll").size());

    // The explicit registration answers as for a server that gave no reply.
    const auto registered = RawClient(dir.socketPath()).request(command(CommandType::registerClient));
    ASSERT_TRUE(registered && registered->success) << daemon->errorOutput();
    const RegistrationResult result = RegistrationResult::fromJson(*registered->dataJson);
    EXPECT_FALSE(result.isActive);
    EXPECT_EQ(result.message, "Could not reach the registration server. Please try again later.");

    // The server's other replies are read the same way: a synchronising
    // status fetches the pending profile its heartbeat announces and checks
    // for an update.
    server.script("/api/clients/register", ts::Behaviour::respond(200, R"({"IsActive":true,"HasPendingConfig":true})"));
    server.script("/api/clients/pending-config", ts::Behaviour::respond(200, deepReply));
    server.script("/api/version/macos", ts::Behaviour::respond(200, deepReply));
    const auto synced = RawClient(dir.socketPath()).request(command(CommandType::syncStatus));
    ASSERT_TRUE(synced && synced->success) << daemon->errorOutput();
    EXPECT_TRUE(eventually([&] {
        return countLines(daemon->errorOutput(), "[tessarond] GET /api/version/macos", failed) >= 1 &&
               countLines(daemon->errorOutput(), "[tessarond] GET /api/clients/pending-config", failed) >= 1;
    })) << daemon->errorOutput();

    const auto status = RawClient(dir.socketPath()).request(command(CommandType::status));
    ASSERT_TRUE(status && status->success) << daemon->errorOutput();
}

TEST_F(NestedJsonTest, ARequestNestedDeepOverTheSocketIsRefusedCleanly) {
    dir.writeSettings(R"({"Tessaron":{"BackendUrl":"","ApiKey":""}})");
    dir.writeOverrides();
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return RawClient(dir.socketPath()).request(command(CommandType::status)).has_value(); }))
        << daemon.errorOutput();

    struct Case {
        std::string payload;
        std::string error;
    } cases[] = {
        {nestedArrays(400000), "expected a JSON object"},
        {R"({"Command":2,"ProfileName":)" + nestedArrays(400000) + "}", "ProfileName: expected text"},
    };
    for (const auto& c : cases) {
        RawClient client(dir.socketPath());
        client.sendHeader(static_cast<int32_t>(c.payload.size()));
        client.sendRaw(c.payload);
        const auto reply = client.reply();
        ASSERT_TRUE(reply) << c.error << "\n" << daemon.errorOutput();
        EXPECT_EQ(*reply, PipeResponse::fail(c.error)) << daemon.errorOutput();
        const auto next = RawClient(dir.socketPath()).request(command(CommandType::status));
        ASSERT_TRUE(next && next->success) << daemon.errorOutput();
    }
}

} // namespace
} // namespace tessaron::integration
