// tessarond as a process against the test management server: registration,
// the long poll and a pushed reply, the rotated key on the next requests,
// syncStatus over the socket, and the offline notice at shutdown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "DaemonProcess.h"
#include "PointAtServer.h"
#include "FakeWireguardGo.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::FakeWireguardGo;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

class ServerSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; these tests need root";
    }

    // Settings pointing at the server, and loops a hundred times faster: the
    // first heartbeat after 50 ms, the first poll after 100 ms, one minute
    // of heartbeat interval 600 ms.
    std::unique_ptr<DaemonProcess> startDaemon(ts::TestManagementServer& server, const std::string& extra = "") {
        pointAt(dir, server, fastLoops + extra);
        auto daemon = std::make_unique<DaemonProcess>(dir);
        EXPECT_TRUE(eventually([&] { return !clientId(*daemon).empty(); })) << daemon->errorOutput();
        return daemon;
    }

    static std::string clientId(const DaemonProcess& daemon) {
        std::smatch m;
        const std::string out = daemon.errorOutput();
        static const std::regex started(R"(\[tessarond\] Tessaron daemon started \(ClientId=([0-9A-F-]{36})\))");
        return std::regex_search(out, m, started) ? m[1].str() : "";
    }

    DaemonDirectory dir;
};

TEST_F(ServerSyncTest, RegistersPollsAdoptsAPushedReplyAndSaysGoodbye) {
    ts::ServerOptions options;
    options.pollHold = 60s;
    ts::TestManagementServer server(options);
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}});
    auto daemon = startDaemon(server);
    const std::string id = clientId(*daemon);
    auto registers = [&] { return server.requestsTo("/api/clients/register"); };
    auto polls = [&] { return server.requestsTo("/api/clients/poll"); };

    ASSERT_TRUE(eventually([&] { return !registers().empty(); }));
    const auto first = registers().at(0);
    EXPECT_EQ(first.header("X-Api-Key"), "key-1");
    const json record = json::parse(first.body);
    EXPECT_EQ(record["ClientKey"], id);
    EXPECT_EQ(record["Platform"], "macos");
    EXPECT_EQ(record["Profiles"], json::array());

    ASSERT_TRUE(server.waitForHeldPolls(1, 30s));
    EXPECT_EQ(polls().at(0).target, "/api/clients/poll?clientKey=" + id + "&trayRunning=false");
    EXPECT_EQ(polls().at(0).header("X-Api-Key"), "key-1");

    // The held poll is answered with a reply that rotates the key; the next
    // poll and heartbeat carry the new one, and it is kept on disk.
    server.pushPollReply(json{{"IsActive", true}, {"ClientApiKey", "key-2"}});
    ASSERT_TRUE(eventually([&] { return polls().size() >= 2; }));
    EXPECT_EQ(polls().at(1).header("X-Api-Key"), "key-2");
    EXPECT_EQ(readFile(dir.dataDirectory() + "/apikey"), "key-2");
    EXPECT_EQ(modeOf(dir.dataDirectory() + "/apikey"), 0600u);
    const size_t before = registers().size();
    ASSERT_TRUE(eventually([&] { return registers().size() > before; }));
    EXPECT_EQ(registers().back().header("X-Api-Key"), "key-2");

    // A reply that lengthens the interval to 1000 minutes (600 s here) stops
    // the heartbeats that came every 600 ms: one already under way may
    // still bring the old interval, so at most two more arrive.
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1000}});
    const size_t atSwitch = registers().size();
    std::this_thread::sleep_for(3s);
    EXPECT_LE(registers().size(), atSwitch + 2);

    // syncStatus makes its own heartbeat, as the requesting account, and
    // answers with what its reply said.
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1000}, {"MfaRequired", true},
                           {"MfaApproveNumber", 42}, {"AutoConnectEnabled", true}});
    RawClient client(dir.socketPath());
    const auto reply = client.request(command(CommandType::syncStatus));
    ASSERT_TRUE(reply && reply->success) << daemon->errorOutput();
    const TunnelStatus status = TunnelStatus::fromJson(*reply->dataJson);
    EXPECT_EQ(status.registrationIsActive, true);
    EXPECT_TRUE(status.mfaRequired);
    EXPECT_EQ(status.mfaApproveNumber, 42);
    EXPECT_TRUE(status.autoConnectEnabled);
    EXPECT_EQ(status.backendReachable, true);
    EXPECT_EQ(status.backendUrl, server.baseUrl());
    EXPECT_FALSE(status.backendUnconfigured);
    EXPECT_EQ(json::parse(registers().back().body)["Username"], "root");
    EXPECT_EQ(json::parse(readFile(dir.dataDirectory() + "/registration.json"))["IsActive"], true);
    EXPECT_EQ(json::parse(readFile(dir.dataDirectory() + "/autoconnect.json")),
              (json{{"AdminEnabled", true}, {"Enabled", true}, {"TrustedNetworks", json::array()}}));
    EXPECT_EQ(modeOf(dir.dataDirectory() + "/autoconnect.json"), 0600u);

    daemon->signal(SIGTERM);
    const Exit exit = daemon->waitForExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    const auto offline = server.requestsTo("/api/clients/offline");
    ASSERT_EQ(offline.size(), 1u) << daemon->errorOutput();
    EXPECT_EQ(offline[0].target, "/api/clients/offline?clientKey=" + id);
    EXPECT_EQ(offline[0].header("X-Api-Key"), "key-2");
    const std::string out = daemon->errorOutput();
    EXPECT_NE(out.find("[tessarond] Shutting down\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[tessarond] Daemon stopped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("key-2"), std::string::npos) << "the key is never logged: " << out;
}

TEST_F(ServerSyncTest, AServerThatNeverAnswersHoldsNothingUp) {
    ts::TestManagementServer server;
    for (const char* path : {"/api/clients/register", "/api/clients/poll", "/api/clients/offline"})
        server.script(path, ts::Behaviour::stall());
    auto daemon = startDaemon(server, R"(,"OfflineNoticeWaitMs":500)");
    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/poll").empty(); }));
    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/register").empty(); }));

    for (int i = 0; i < 3; ++i) {
        RawClient client(dir.socketPath());
        const auto reply = client.request(command(CommandType::status));
        ASSERT_TRUE(reply && reply->success) << daemon->errorOutput();
    }
    RawClient client(dir.socketPath());
    EXPECT_EQ(client.request(command(CommandType::notifyOffline)), PipeResponse::ok());

    daemon->signal(SIGTERM);
    const Exit exit = daemon->waitForExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(daemon->hasLine("[tessarond] Daemon stopped")) << daemon->errorOutput();
    server.stop();
}

TEST_F(ServerSyncTest, TheOfflineNoticeDoesNotWaitForABusyCore) {
    ts::TestManagementServer server;
    server.setStatusReply({{"IsActive", true}});
    // A wireguard-go that never reports its interface keeps the connect in
    // the tunnel engine, and so the core, busy for the engine's 5 s.
    FakeWireguardGo fake;
    ::setenv("FAKE_WIREGUARD_GO_MODE", "no-name", 1);
    auto daemon = startDaemon(server, R"(,"WireGuardGoCandidates":[")" + fake.program() + R"("])");
    ::unsetenv("FAKE_WIREGUARD_GO_MODE");
    const std::string id = clientId(*daemon);
    ASSERT_TRUE(eventually([&] {
        const std::string saved = readFile(dir.dataDirectory() + "/registration.json");
        return !saved.empty() && json::parse(saved)["IsActive"] == true;
    })) << daemon->errorOutput();

    PipeCommand upload = command(CommandType::uploadConfig);
    upload.profileName = "office";
    upload.configContent = "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                           "Address = 10.0.0.2/32\n[Peer]\n"
                           "PublicKey = //////////////////////////////////////////8=\n"
                           "Endpoint = 203.0.113.5:51820\nAllowedIPs = 10.99.0.0/24\n";
    ASSERT_EQ(RawClient(dir.socketPath()).request(upload), PipeResponse::ok()) << daemon->errorOutput();
    std::thread connecting([&] {
        PipeCommand connect = command(CommandType::connect);
        connect.profileName = "office";
        RawClient(dir.socketPath()).request(connect); // cut off by the exit
    });
    ASSERT_TRUE(eventually([&] { return !fake.running().empty(); })) << daemon->errorOutput();

    // The default 3 s bound ends before the engine gives up.
    daemon->signal(SIGTERM);
    const Exit exit = daemon->waitForExit();
    connecting.join();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    const auto offline = server.requestsTo("/api/clients/offline");
    ASSERT_EQ(offline.size(), 1u) << daemon->errorOutput();
    EXPECT_EQ(offline[0].target, "/api/clients/offline?clientKey=" + id);
    server.stop();
}

} // namespace
} // namespace tessaron::integration
