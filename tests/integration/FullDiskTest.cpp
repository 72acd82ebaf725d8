// tessarond as a process with its data directory on a small tmpfs that fills
// up and then has room again: a rotated API key and a new server address
// are never answered or kept as written when the write failed, and the key
// reaches the disk once there is room.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "DaemonProcess.h"
#include "PointAtServer.h"
#include "SmallDisk.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root and the test mounts a tmpfs; it needs root";
        ASSERT_TRUE(disk.mounted()) << "could not mount a tmpfs";
    }

    // Loops a hundred times faster: one minute of heartbeat interval is 600 ms.
    std::unique_ptr<DaemonProcess> startDaemon() {
        pointAt(dir, server, fastLoops);
        auto daemon = std::make_unique<DaemonProcess>(dir);
        EXPECT_TRUE(eventually([&] { return daemon->errorOutput().find("Tessaron daemon started") != std::string::npos; }))
            << daemon->errorOutput();
        return daemon;
    }

    std::optional<PipeResponse> request(const PipeCommand& c) { return RawClient(dir.socketPath()).request(c); }

    size_t heartbeatsWithKey(const std::string& key) {
        size_t n = 0;
        for (const auto& r : server.requestsTo("/api/clients/register"))
            if (r.header("X-Api-Key") == key) ++n;
        return n;
    }

    DaemonDirectory dir;
    SmallDisk disk{dir.dataDirectory(), 2};
    ts::TestManagementServer server;
};

TEST_F(FullDiskTest, ARotatedKeyIsWrittenOnceThereIsRoomAndSentAfterARestart) {
    auto daemon = startDaemon();
    ASSERT_TRUE(eventually([&] { return heartbeatsWithKey("key-1") > 0; }));
    ASSERT_TRUE(disk.fill());
    server.setStatusReply({{"IsActive", true}, {"ClientApiKey", "key-2"}});
    // Used at once, though it cannot be kept; the failure is told once
    // however many heartbeats meet the full disk.
    ASSERT_TRUE(eventually([&] { return heartbeatsWithKey("key-2") >= 4; })) << daemon->errorOutput();
    EXPECT_FALSE(std::filesystem::exists(dir.dataDirectory() + "/apikey"));
    EXPECT_EQ(countOf(daemon->errorOutput(), "Could not persist rotated API key"), 1u) << daemon->errorOutput();

    disk.makeRoom();
    ASSERT_TRUE(eventually([&] { return readText(dir.dataDirectory() + "/apikey") == "key-2"; }))
        << daemon->errorOutput();
    EXPECT_TRUE(daemon->waitForLine("[tessarond] Persisted the rotated client API key.")) << daemon->errorOutput();

    daemon.reset();
    server.setStatusReply({{"IsActive", true}});
    server.clearRequests();
    daemon = startDaemon();
    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/register").empty(); }));
    EXPECT_EQ(server.requestsTo("/api/clients/register").front().header("X-Api-Key"), "key-2");
}

TEST_F(FullDiskTest, AServerAddressThatCannotBeWrittenIsRefusedAndTheOldOneKept) {
    auto daemon = startDaemon();
    PipeCommand change = command(CommandType::setBackendUrl);
    change.backendDns = "127.0.0.1:1";
    ASSERT_TRUE(disk.fill());

    const auto refused = request(change);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->error, "Could not write " + dir.dataDirectory() + "/backend.dat: No space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir.dataDirectory() + "/backend.dat"));
    const auto status = request(command(CommandType::status));
    ASSERT_TRUE(status && status->success);
    EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, server.baseUrl()) << "the old address still holds";

    disk.makeRoom();
    const auto accepted = request(change);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->success) << accepted->error.value_or("");
    EXPECT_EQ(readText(dir.dataDirectory() + "/backend.dat"), "https://127.0.0.1:1");
}

} // namespace
} // namespace tessaron::integration
