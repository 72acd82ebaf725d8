// sendLogs over tessarond's socket: the daemon collects its diagnostics with
// the system's own journalctl and gzip and uploads them to the test
// management server, with the install log's secrets and the API key masked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "DaemonProcess.h"
#include "PointAtServer.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;

// Written into install.log. The test checks that it does not appear anywhere in the bundle.
const std::string kPreshared = "bzUN3vs4TbtMMKUBHQtzLSzvOvM91eca/hmmCbGKJZQ=";

TEST(LogUploadTest, SendLogsUploadsTheRedactedBundle) {
    if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; this test needs root";
    ts::TestManagementServer server;
    DaemonDirectory dir;
    // Points the daemon's settings at the test server, which includes the API key key-1 that must
    // be masked below.
    pointAt(dir, server);
    ASSERT_EQ(::mkdir((dir.dataDirectory() + "/updates").c_str(), 0700), 0);
    // An install log holding a PresharedKey line and the API key. Both must come out redacted.
    std::ofstream(dir.dataDirectory() + "/updates/install.log")
        << "[Peer]\nPresharedKey = " << kPreshared << "\nsent with key-1\n";
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return daemon.errorOutput().find("daemon started") != std::string::npos; }));

    PipeCommand sendLogs;
    sendLogs.command = CommandType::sendLogs;
    // The reply arrives without waiting for the upload to finish, so the upload is polled for
    // separately below.
    const auto reply = RawClient(dir.socketPath()).request(sendLogs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::ok());

    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/logs").empty(); })) << daemon.errorOutput();
    const ts::RecordedRequest upload = server.requestsTo("/api/clients/logs").at(0);
    const ts::RecordedPart* file = nullptr;
    for (const auto& part : upload.parts) {
        // The upload names what triggered it: a request from a user.
        if (part.name == "trigger") EXPECT_EQ(part.content, "User");
        if (part.name == "file") file = &part;
    }
    // The file part has to be gzip, and the recorder stores its unzipped text.
    ASSERT_TRUE(file && file->gunzipped) << "a gzip file part";
    const std::string& text = *file->gunzipped;
    EXPECT_EQ(text.rfind("===== Summary =====\nCollected: ", 0), 0u) << text;
    // The client version line, then a blank line and the first section header. Only this stretch
    // of the summary is compared exactly.
    EXPECT_NE(text.find("\nClient:    1.11.16\n\n===== log show --predicate subsystem==com.kestrom.tessaron "
                        "(last 48h) =====\n"),
              std::string::npos)
        << text;
    // Each secret is replaced by its own marker: [REDACTED] for the key and [REDACTED-APIKEY] for
    // the API key.
    EXPECT_NE(text.find("\n\n===== updater install.log =====\n[Peer]\nPresharedKey = [REDACTED]\n"
                        "sent with [REDACTED-APIKEY]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPreshared), std::string::npos);
    EXPECT_EQ(text.find("key-1"), std::string::npos);

    // The logged size is the size of the gzip file part as it was uploaded.
    const std::string logged = "[tessarond] Diagnostic logs uploaded (User, " + std::to_string(file->content.size()) +
                               " bytes): true";
    EXPECT_TRUE(daemon.waitForLine(logged)) << daemon.errorOutput();
}

size_t uploadedLines(const DaemonProcess& daemon) {
    // Counts only successful uploads by User whose byte count is non-zero.
    static const std::regex line(R"(\[tessarond\] Diagnostic logs uploaded \(User, [1-9][0-9]* bytes\): true)");
    const std::string output = daemon.errorOutput();
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(output.begin(), output.end(), line), std::sregex_iterator()));
}

// Requests from many connections while one upload is under way are served
// by that upload: the server receives one bundle, and every request gets
// the same answer. The next request after it uploads anew.
TEST(LogUploadTest, SendLogsWhileOneIsUploadingShareIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; this test needs root";
    ts::TestManagementServer server;
    DaemonDirectory dir;
    pointAt(dir, server);
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return daemon.errorOutput().find("daemon started") != std::string::npos; }));
    PipeCommand sendLogs;
    sendLogs.command = CommandType::sendLogs;

    // The logs endpoint hangs, so the first upload stays in progress.
    server.script("/api/clients/logs", ts::Behaviour::stall());
    // The request is answered ok even while the upload is stalled.
    EXPECT_EQ(RawClient(dir.socketPath()).request(sendLogs), PipeResponse::ok());
    ASSERT_TRUE(eventually([&] { return server.requestsTo("/api/clients/logs").size() == 1; })) << daemon.errorOutput();

    // Twelve requests from separate threads, plus one from uid 65534, all arriving while the first
    // upload is still running.
    std::vector<std::optional<PipeResponse>> replies(12);
    std::vector<std::thread> clients;
    for (auto& reply : replies)
        clients.emplace_back([&dir, &sendLogs, &reply] { reply = RawClient(dir.socketPath()).request(sendLogs); });
    for (auto& client : clients) client.join();
    replies.push_back(requestAs(65534, 65534, dir.socketPath(), sendLogs));
    // Each request gets the same ok reply as the upload it shares.
    for (const auto& reply : replies) EXPECT_EQ(reply, PipeResponse::ok());

    // Clearing the script first means any later upload gets a normal reply, and then the stalled
    // upload is released.
    server.clearScripts();
    server.releaseStalls();
    ASSERT_TRUE(eventually([&] { return uploadedLines(daemon) == 1; })) << daemon.errorOutput();
    // The server saw one bundle for all fourteen requests.
    EXPECT_EQ(server.requestsTo("/api/clients/logs").size(), 1u);

    // After the shared upload has finished, a new request starts a fresh upload.
    EXPECT_EQ(RawClient(dir.socketPath()).request(sendLogs), PipeResponse::ok());
    ASSERT_TRUE(eventually([&] { return uploadedLines(daemon) == 2; })) << daemon.errorOutput();
    EXPECT_EQ(server.requestsTo("/api/clients/logs").size(), 2u);
}

} // namespace
} // namespace tessaron::integration
