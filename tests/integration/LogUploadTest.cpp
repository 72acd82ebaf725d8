// sendLogs over tessarond's socket: the daemon collects its diagnostics with
// the system's own journalctl and gzip and uploads them to the test
// management server, with the install log's secrets and the API key masked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "DaemonProcess.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;

const std::string kPreshared = "bzUN3vs4TbtMMKUBHQtzLSzvOvM91eca/hmmCbGKJZQ=";

TEST(LogUploadTest, SendLogsUploadsTheRedactedBundle) {
    if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; this test needs root";
    ts::TestManagementServer server;
    DaemonDirectory dir;
    dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server.baseUrl() + R"(","ApiKey":"key-1"}})");
    dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() + '"');
    ASSERT_EQ(::mkdir((dir.dataDirectory() + "/updates").c_str(), 0700), 0);
    std::ofstream(dir.dataDirectory() + "/updates/install.log")
        << "[Peer]\nPresharedKey = " << kPreshared << "\nsent with key-1\n";
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return daemon.errorOutput().find("daemon started") != std::string::npos; }));

    PipeCommand sendLogs;
    sendLogs.command = CommandType::sendLogs;
    const auto reply = RawClient(dir.socketPath()).request(sendLogs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::ok());

    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/logs").empty(); })) << daemon.errorOutput();
    const ts::RecordedRequest upload = server.requestsTo("/api/clients/logs").at(0);
    const ts::RecordedPart* file = nullptr;
    for (const auto& part : upload.parts) {
        if (part.name == "trigger") EXPECT_EQ(part.content, "User");
        if (part.name == "file") file = &part;
    }
    ASSERT_TRUE(file && file->gunzipped) << "a gzip file part";
    const std::string& text = *file->gunzipped;
    EXPECT_EQ(text.rfind("===== Summary =====\nCollected: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nClient:    1.11.16\n\n===== log show --predicate subsystem==com.kestrom.tessaron "
                        "(last 48h) =====\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\n===== updater install.log =====\n[Peer]\nPresharedKey = [REDACTED]\n"
                        "sent with [REDACTED-APIKEY]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPreshared), std::string::npos);
    EXPECT_EQ(text.find("key-1"), std::string::npos);

    const std::string logged = "[tessarond] Diagnostic logs uploaded (User, " + std::to_string(file->content.size()) +
                               " bytes): true";
    EXPECT_TRUE(daemon.waitForLine(logged)) << daemon.errorOutput();
}

} // namespace
} // namespace tessaron::integration
