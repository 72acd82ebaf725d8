// tessarond with its data directory on a small tmpfs that fills up and then
// has room again: a profile the server pushes meanwhile is neither reported
// as staged nor lost, and a connect that cannot claim it says why.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "DaemonProcess.h"
#include "PointAtServer.h"
#include "SmallDisk.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;

const std::string profile = "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                            "Address = 10.0.0.2/32\n[Peer]\n"
                            "PublicKey = //////////////////////////////////////////8=\n"
                            "Endpoint = 203.0.113.5:51820\nAllowedIPs = 10.99.0.0/24\n";

PipeCommand command(CommandType type, std::optional<std::string> profileName = std::nullopt) {
    PipeCommand c;
    c.command = type;
    c.profileName = std::move(profileName);
    return c;
}

class StagingFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root, and a tmpfs is mounted; this test needs root";
    }
    DaemonDirectory dir;
};

TEST_F(StagingFullDiskTest, APushOnAFullDiskIsNotLostAndAClaimWithoutRoomSaysSo) {
    const SmallDisk disk(dir.dataDirectory(), 1);
    if (!disk.mounted()) GTEST_SKIP() << "could not mount a tmpfs here";
    ts::TestManagementServer server;
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}});
    pointAt(dir, server, fastLoops);
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/register").empty(); })) << daemon.errorOutput();

    // From a full disk on, every heartbeat (600 ms here) carries the
    // profile, as a server does until the client takes it.
    ASSERT_TRUE(disk.fill());
    server.setStatusReply({{"IsActive", true},
                           {"HeartbeatIntervalMinutes", 1},
                           {"PendingForeignConfigs", json::array({{{"FileName", "pushed1"}, {"Content", profile}}})}});
    const std::regex refused(R"(\[tessarond\] ERROR Could not stage foreign config "pushed1": .*No space left on device)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(daemon.errorOutput(), refused); })) << daemon.errorOutput();
    EXPECT_FALSE(daemon.hasLine("[tessarond] Staged foreign config: pushed1")) << daemon.errorOutput();
    EXPECT_FALSE(std::filesystem::exists(dir.dataDirectory() + "/staged/pushed1.conf"));

    disk.makeRoom();
    ASSERT_TRUE(daemon.waitForLine("[tessarond] Staged foreign config: pushed1")) << daemon.errorOutput();
    // From now on the server carries nothing more.
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}});

    // Without room to seal it into the store, the connect says so.
    ASSERT_TRUE(disk.fill());
    const auto refusal = RawClient(dir.socketPath()).request(command(CommandType::connect, "pushed1"));
    ASSERT_TRUE(refusal) << daemon.errorOutput();
    EXPECT_FALSE(refusal->success);
    const std::string error = refusal->error.value_or("");
    EXPECT_EQ(error.rfind("Could not claim the pushed profile 'pushed1': ", 0), 0u) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(dir.dataDirectory() + "/staged/pushed1.conf"));

    // With room again, the next listing claims it.
    disk.makeRoom();
    const auto info = RawClient(dir.socketPath()).request(command(CommandType::getConfigInfo));
    ASSERT_TRUE(info && info->success) << daemon.errorOutput();
    EXPECT_EQ(ConfigInfo::fromJson(*info->dataJson).profiles, std::vector<std::string>{"pushed1"});
    EXPECT_FALSE(std::filesystem::exists(dir.dataDirectory() + "/staged/pushed1.conf"));

    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.waitForExit().exited);
    server.stop();
}

} // namespace
} // namespace tessaron::integration
