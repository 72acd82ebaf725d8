// The updater with a real Debian package: the test management server offers
// a newer tessaron package built here with dpkg-deb; the daemon downloads it,
// verifies its SHA-256 and hands it to its detached job. The job's dpkg is a
// recorder that keeps the digest of the file it was handed and installs it
// with the real dpkg into a scratch root, never into this machine's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DaemonProcess.h"
#include "Sha256Hex.h"
#include "TestManagementServer.h"
#include "platform/ProcessRunner.h"

namespace tessaron::integration {
namespace {

namespace ts = tessaron::testserver;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A package of tessaron at version, holding one file that names it.
std::string buildPackage(const std::string& directory, const std::string& version) {
    const std::string tree = directory + "/tree";
    writeText(tree + "/DEBIAN/control", "Package: tessaron\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Tessaron developers <tessaron@kestrom.com>\n"
                                            "Description: managed WireGuard VPN client\n The version an update brings.\n");
    writeText(tree + "/usr/share/doc/tessaron/VERSION", version + "\n");
    const std::string deb = directory + "/tessaron_" + version + "_all.deb";
    const auto built = platform::runProcess("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree, deb});
    EXPECT_EQ(built.exitStatus, 0) << built.output;
    return readText(deb);
}

PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

TEST(UpdatePackage, TheDetachedJobInstallsTheVerifiedPackage) {
    if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; this test needs root";
    if (::access("/usr/bin/dpkg-deb", X_OK) != 0 || ::access("/usr/bin/dpkg", X_OK) != 0)
        GTEST_SKIP() << "no dpkg on this machine";
    DaemonDirectory dir;
    ts::TestManagementServer server;
    const std::string package = buildPackage(dir.root() + "/build", "1.12.0");
    ASSERT_FALSE(package.empty());
    server.addFile("/downloads/tessaron_1.12.0_all.deb", package);
    server.setVersionReply("stable", {{"version", "1.12.0"},
                                      {"downloadUrl", "/downloads/tessaron_1.12.0_all.deb"},
                                      {"sha256", test::sha256Hex(package)}});

    // The scratch root: an empty dpkg database of its own.
    const std::string root = dir.root() + "/installed";
    writeText(root + "/var/lib/dpkg/status", "");
    std::filesystem::create_directories(root + "/var/lib/dpkg/info");
    std::filesystem::create_directories(root + "/var/lib/dpkg/updates");
    const std::string recorder = dir.root() + "/dpkg";
    const std::string handed = dir.root() + "/handed";
    writeText(recorder,
              "#!/bin/bash\n"
              "set -e\n"
              "[ \"$1\" = -i ] && [ $# -eq 2 ]\n"
              "/usr/bin/sha256sum < \"$2\" | /usr/bin/cut -d' ' -f1 > '" + handed + "'\n"
              "exec /usr/bin/dpkg --root='" + root + "' --log='" + dir.root() + "/dpkg.log' -i \"$2\"\n",
              0755);

    dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server.baseUrl() + R"(","ApiKey":"key-1"}})");
    dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() +
                       R"(","DpkgPath":")" + recorder + R"(","SystemdMarkerPath":")" + dir.root() + R"(/no-systemd")");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(test::eventually([&] { return daemon.errorOutput().find("Tessaron daemon started") != std::string::npos; }))
        << daemon.errorOutput();

    const auto reply = RawClient(dir.socketPath()).request(command(CommandType::checkUpdate));
    ASSERT_TRUE(reply && reply->success);
    EXPECT_TRUE(daemon.waitForLine(
        "[tessarond] Downloaded Tessaron-1.12.0.deb \u2014 SHA-256 verified; launching detached install"))
        << daemon.errorOutput();
    const std::string updates = dir.dataDirectory() + "/updates";
    ASSERT_TRUE(test::eventually([&] { return readText(updates + "/install.log").find("installer exit=") != std::string::npos; }))
        << readText(updates + "/install.log");

    const std::string log = readText(updates + "/install.log");
    EXPECT_NE(log.find("installer exit=0"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting up tessaron (1.12.0)"), std::string::npos) << log;
    // The file dpkg was handed is the one the server offered and the daemon verified.
    EXPECT_EQ(readText(handed), test::sha256Hex(package) + "\n");
    EXPECT_EQ(readText(root + "/usr/share/doc/tessaron/VERSION"), "1.12.0\n");
    const auto status = platform::runProcess("/usr/bin/dpkg-query", {"--admindir=" + root + "/var/lib/dpkg", "-W",
                                                                     "-f=${Status} ${Version}", "tessaron"});
    EXPECT_EQ(status.output, "install ok installed 1.12.0");
    // The job leaves only its log.
    EXPECT_TRUE(test::eventually([&] {
        std::error_code ignored;
        return std::distance(std::filesystem::directory_iterator(updates, ignored), {}) == 1;
    }));
}

} // namespace
} // namespace tessaron::integration
