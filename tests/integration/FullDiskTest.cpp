// tessarond as a process with its data directory on a small tmpfs that fills
// up and then has room again: a rotated API key and a new server address
// are never answered or kept as written when the write failed, and the key
// reaches the disk once there is room.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "DaemonProcess.h"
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

// A 2 MiB tmpfs mounted on a directory of the test's own, which a filler
// file can take whole and give back.
class SmallDisk {
public:
    explicit SmallDisk(std::string path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        mounted_ = ::mount("tessaron-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Takes every byte left, down to the last one.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'x');
        for (size_t chunk : {block.size(), size_t(4096), size_t(1)})
            while (::write(fd, block.data(), chunk) > 0) {
            }
        const int error = errno;
        ::close(fd);
        EXPECT_EQ(error, ENOSPC);
    }
    void makeRoom() { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return path_ + "/filler"; }
    std::string path_;
    bool mounted_ = false;
};

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root and the test mounts a tmpfs; it needs root";
        ASSERT_TRUE(disk.mounted()) << "could not mount a tmpfs";
    }

    // Loops a hundred times faster: one minute of heartbeat interval is 600 ms.
    std::unique_ptr<DaemonProcess> startDaemon() {
        dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server.baseUrl() + R"(","ApiKey":"key-1"}})");
        dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() +
                           R"(","TimingDivisor":100)");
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
    SmallDisk disk{dir.dataDirectory()};
    ts::TestManagementServer server;
};

TEST_F(FullDiskTest, ARotatedKeyIsWrittenOnceThereIsRoomAndSentAfterARestart) {
    auto daemon = startDaemon();
    ASSERT_TRUE(eventually([&] { return heartbeatsWithKey("key-1") > 0; }));
    disk.fill();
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
    disk.fill();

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
