// tessarond as a process: who may set and change the server address (a
// client forked as nobody, a temporary member of the administrators' group,
// root), and the whole update path against the test management server with
// a stand-in for dpkg: check, download, verification, the detached job, its
// install log and self-removal; a digest mismatch; stale scripts at start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "DaemonProcess.h"
#include "Sha256Hex.h"
#include "TemporaryAccount.h"
#include "TestManagementServer.h"

namespace tessaron::integration {
namespace {

using test::sha256Hex;

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;

constexpr uid_t nobody = 65534;
const std::string adminOnly = "Only an administrator can change the server address.";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

PipeCommand serverAddress(const std::string& dns) {
    PipeCommand c = command(CommandType::setBackendUrl);
    c.backendDns = dns;
    return c;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class AccountCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; these tests need root";
    }

    // The daemon trusts the server's CA; backendUrl empty: no address yet.
    // The update job's dpkg is a script that only records its arguments, and
    // systemd counts as absent, so the job runs in a session of its own.
    std::unique_ptr<DaemonProcess> startDaemon(const std::string& backendUrl, const std::string& extra = "") {
        dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + backendUrl + R"(","ApiKey":"key-1"}})");
        std::ofstream(fakeDpkg) << "#!/bin/sh\necho \"$@\" >> '" << dpkgCalls << "'\necho unpacked the package\n";
        ::chmod(fakeDpkg.c_str(), 0755);
        dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() +
                           R"(","DpkgPath":")" + fakeDpkg + R"(","SystemdMarkerPath":")" + dir.root() +
                           R"(/no-systemd")" + extra);
        auto daemon = std::make_unique<DaemonProcess>(dir);
        EXPECT_TRUE(eventually([&] { return daemon->errorOutput().find("Tessaron daemon started") != std::string::npos; }))
            << daemon->errorOutput();
        return daemon;
    }

    std::optional<PipeResponse> request(const PipeCommand& c) { return RawClient(dir.socketPath()).request(c); }
    std::string persistedAddress() { return readText(dir.dataDirectory() + "/backend.dat"); }
    std::string updatesDirectory() { return dir.dataDirectory() + "/updates"; }

    DaemonDirectory dir;
    ts::TestManagementServer server;
    const std::string fakeDpkg = dir.root() + "/fake-dpkg";
    const std::string dpkgCalls = dir.root() + "/dpkg-calls";
};

TEST_F(AccountCommandsTest, AnyAccountSetsTheFirstAddressOnlyAnAdministratorChangesIt) {
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "no useradd to make a test account";
    TemporaryAccount admin("tsr-admin-" + std::to_string(::getpid()), "sudo");
    ASSERT_TRUE(admin.created()) << "could not create a temporary member of sudo";
    auto daemon = startDaemon("");
    const std::string port = std::to_string(server.port());

    // No address yet: nobody may set one, and the new server hears at once.
    EXPECT_EQ(requestAs(nobody, nobody, dir.socketPath(), serverAddress("127.0.0.1:" + port)), PipeResponse::ok());
    EXPECT_EQ(persistedAddress(), "https://127.0.0.1:" + port);
    EXPECT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/register").empty(); }));

    // Now only an administrator may change it.
    EXPECT_EQ(requestAs(nobody, nobody, dir.socketPath(), serverAddress("localhost:" + port)),
              PipeResponse::fail(adminOnly));
    EXPECT_TRUE(daemon->waitForLine(
        "[tessarond] Refused to change the server address for nobody: not an administrator"));
    EXPECT_EQ(persistedAddress(), "https://127.0.0.1:" + port);

    EXPECT_EQ(requestAs(admin.uid(), admin.gid(), dir.socketPath(), serverAddress("localhost:" + port)),
              PipeResponse::ok());
    EXPECT_EQ(persistedAddress(), "https://localhost:" + port);

    EXPECT_EQ(request(serverAddress("127.0.0.1:" + port)), PipeResponse::ok()) << "root";
    EXPECT_EQ(persistedAddress(), "https://127.0.0.1:" + port);

    // The status shows the address in force.
    const auto status = request(command(CommandType::status));
    ASSERT_TRUE(status && status->success);
    EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, "https://127.0.0.1:" + port);
}

TEST_F(AccountCommandsTest, ANewerVersionIsDownloadedVerifiedAndInstalledByADetachedJob) {
    const std::string package = "Debian package bytes\n";
    server.addFile("/downloads/Tessaron-1.12.0.deb", package);
    server.setVersionReply("stable",
                           {{"version", "1.12.0"}, {"downloadUrl", "/downloads/Tessaron-1.12.0.deb"}, {"sha256", sha256Hex(package)}});
    auto daemon = startDaemon(server.baseUrl());

    const auto reply = request(command(CommandType::checkUpdate));
    ASSERT_TRUE(reply && reply->success);
    EXPECT_EQ(VersionCheckResult::fromJson(*reply->dataJson),
              (VersionCheckResult{true, "1.11.16", "1.12.0", std::nullopt}));

    const std::string pkg = updatesDirectory() + "/Tessaron-1.12.0.deb";
    EXPECT_TRUE(daemon->waitForLine("[tessarond] Update available: 1.11.16 \u2192 1.12.0 \u2014 downloading"));
    EXPECT_TRUE(daemon->waitForLine(
        "[tessarond] Downloaded Tessaron-1.12.0.deb \u2014 SHA-256 verified; launching detached install"));
    // The job runs on its own: it installs, logs, and removes the package and itself.
    ASSERT_TRUE(eventually([&] {
        return readText(updatesDirectory() + "/install.log").find("installer exit=0") != std::string::npos &&
               entries(updatesDirectory()) == std::vector<std::string>{"install.log"};
    })) << readText(updatesDirectory() + "/install.log");
    EXPECT_EQ(readText(dpkgCalls), "-i " + pkg + "\n");
    const std::string log = readText(updatesDirectory() + "/install.log");
    EXPECT_EQ(log.rfind("=== Tessaron update to 1.12.0 at ", 0), 0u) << log;
    EXPECT_NE(log.find(" ===\nunpacked the package\ninstaller exit=0\n"), std::string::npos) << log;

    const auto status = request(command(CommandType::status));
    ASSERT_TRUE(status && status->success);
    EXPECT_TRUE(TunnelStatus::fromJson(*status->dataJson).updateAvailable);
}

TEST_F(AccountCommandsTest, AForcedUpdateWithAWrongDigestLeavesNothingToRun) {
    const std::string package = "Debian package bytes\n";
    server.addFile("/downloads/Tessaron-1.12.0.deb", package);
    const std::string wrong(64, 'a');
    server.setVersionReply("stable", {{"version", "1.12.0"}, {"downloadUrl", "/downloads/Tessaron-1.12.0.deb"}, {"sha256", wrong}});
    // The first heartbeat, half a second after the start, brings the order.
    server.setStatusReply({{"IsActive", true}, {"ForceUpdate", true}});
    auto daemon = startDaemon(server.baseUrl(), R"(,"TimingDivisor":10)");

    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR Update failed: SHA-256 mismatch \u2014 expected aaaaaaaaaaaaaaaa\u2026 got " +
                                    sha256Hex(package).substr(0, 16) + "\u2026; update aborted"))
        << daemon->errorOutput();
    EXPECT_EQ(entries(updatesDirectory()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dpkgCalls));
}

TEST_F(AccountCommandsTest, StaleJobScriptsAreRemovedBeforeTheSocketOpens) {
    const std::string updates = updatesDirectory();
    std::filesystem::create_directories(updates);
    for (const char* name : {"run-update-1.sh", "run-update-2.txt", "Tessaron-1.12.0.deb", "install.log"})
        std::ofstream(updates + "/" + name) << "x";
    auto daemon = startDaemon("");
    EXPECT_EQ(entries(updates), (std::vector<std::string>{"Tessaron-1.12.0.deb", "install.log", "run-update-2.txt"}));
}

} // namespace
} // namespace tessaron::integration
