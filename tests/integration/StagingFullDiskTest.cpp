// tessarond with its data directory on a small tmpfs that fills up and then
// has room again: a profile the server pushes meanwhile is neither reported
// as staged nor lost, and a connect that cannot claim it says why.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "DaemonProcess.h"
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

// A tmpfs of 1 MiB over a directory, for as long as it lives.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::string path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Takes every byte left; false when the file system still had room.
    bool fill() const {
        std::FILE* f = std::fopen(filler().c_str(), "wb");
        if (!f) return errno == ENOSPC;
        const std::string chunk(4096, 'x');
        bool full = false;
        for (int i = 0; i < 1024 && !full; ++i)
            full = std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size() || std::fflush(f) != 0;
        std::fclose(f);
        return full;
    }
    void makeRoom() const { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return path_ + "/filler"; }
    std::string path_;
    bool mounted_ = false;
};

class StagingFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root, and a tmpfs is mounted; this test needs root";
    }
    DaemonDirectory dir;
};

TEST_F(StagingFullDiskTest, APushOnAFullDiskIsNotLostAndAClaimWithoutRoomSaysSo) {
    const SmallTmpfs disk(dir.dataDirectory());
    if (!disk.mounted()) GTEST_SKIP() << "could not mount a tmpfs here";
    ts::TestManagementServer server;
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}});
    dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server.baseUrl() + R"(","ApiKey":"key-1"}})");
    dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() +
                       R"(","TimingDivisor":100)");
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
