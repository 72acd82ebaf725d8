// tessarond as a process: who may set and change the server address (a
// client forked as nobody, a temporary member of the administrators' group,
// root), and the whole update path against the test management server with
// a stand-in for dpkg: check, download, verification, the detached job, its
// install log and self-removal; a digest mismatch; stale scripts at start-up.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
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

// What each local account may do, with real accounts: who sets the server
// address (the first one included), and that two accounts whose names
// differ only in a character outside the store's rule ("$" and "_") never
// see, connect or delete each other's profiles.
TEST_F(AccountCommandsTest, PrivilegesOfLocalAccounts) {
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "no useradd to make a test account";
    const std::string stem = "tsr" + std::to_string(::getpid());
    TemporaryAccount admin(stem + "a", "sudo");
    TemporaryAccount dollar(stem + "$");
    TemporaryAccount underscore(stem + "_");
    ASSERT_TRUE(admin.created() && dollar.created() && underscore.created()) << "could not create the test accounts";
    server.setStatusReply({{"IsActive", true}});
    auto daemon = startDaemon("");
    const std::string port = std::to_string(server.port());

    struct Account {
        std::string name;
        uid_t uid;
        gid_t gid;
    };
    const Account nobodyAccount{"nobody", nobody, nobody};
    const Account rootAccount{"root", 0, 0};
    const Account adminAccount{admin.name(), admin.uid(), admin.gid()};
    const Account dollarAccount{dollar.name(), dollar.uid(), dollar.gid()};
    const Account underscoreAccount{underscore.name(), underscore.uid(), underscore.gid()};
    auto named = [](CommandType type, const std::string& profile) {
        PipeCommand c = command(type);
        c.profileName = profile;
        return c;
    };
    PipeCommand upload = named(CommandType::uploadConfig, "work");
    upload.configContent = "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                           "Address = 10.0.0.2/32\n[Peer]\nPublicKey = //////////////////////////////////////////8=\n"
                           "Endpoint = 203.0.113.5:51820\nAllowedIPs = 10.99.0.0/24\n";
    const PipeResponse noProfiles = PipeResponse::ok(ConfigInfo{false, std::nullopt, std::nullopt, {}});
    const PipeResponse ownWork = PipeResponse::ok(ConfigInfo{true, "work", "work.conf", {"work"}});

    struct Case {
        const char* what;
        const Account& account;
        PipeCommand command;
        PipeResponse reply;
    } cases[] = {
        {"no address yet", nobodyAccount, serverAddress("127.0.0.1:" + port), PipeResponse::fail(adminOnly)},
        {"no address yet", dollarAccount, serverAddress("127.0.0.1:" + port), PipeResponse::fail(adminOnly)},
        {"no address yet", adminAccount, serverAddress("127.0.0.1:" + port), PipeResponse::ok()},
        {"an address in force", nobodyAccount, serverAddress("localhost:" + port), PipeResponse::fail(adminOnly)},
        {"an address in force", adminAccount, serverAddress("localhost:" + port), PipeResponse::ok()},
        {"an address in force", rootAccount, serverAddress("127.0.0.1:" + port), PipeResponse::ok()},
        {"own profile", dollarAccount, upload, PipeResponse::ok()},
        {"the other's profile", underscoreAccount, command(CommandType::getConfigInfo), noProfiles},
        {"the other's profile", underscoreAccount, named(CommandType::connect, "work"),
         PipeResponse::fail("Profile 'work' not found.")},
        {"the other's profile", underscoreAccount, named(CommandType::deleteProfile, "work"),
         PipeResponse::fail("Profile 'work' not found.")},
        {"own profile, still there", dollarAccount, command(CommandType::getConfigInfo), ownWork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account.name + " " + std::string(commandName(c.command.command)) + ", " + c.what);
        EXPECT_EQ(requestAs(c.account.uid, c.account.gid, dir.socketPath(), c.command), c.reply);
    }
    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR Refused to change the server address for nobody: not an administrator"));
    EXPECT_EQ(persistedAddress(), "https://127.0.0.1:" + port);
    EXPECT_TRUE(eventually([&] { return !server.requestsTo("/api/clients/register").empty(); }));

    // The status shows the address in force.
    const auto status = request(command(CommandType::status));
    ASSERT_TRUE(status && status->success);
    EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, "https://127.0.0.1:" + port);
}

// A forged server address is refused by the command and ignored in the
// settings file and in backend.dat: it is never stored, never logged as it
// stands, and cannot forge a daemon line.
TEST_F(AccountCommandsTest, AForgedServerAddressIsRefusedAtBothEntries) {
    const std::string forged = "vpn.example.com\n[tessarond] ERROR forged line";
    const std::string notValid = "The server address is not valid.";
    {
        auto daemon = startDaemon(server.baseUrl());
        EXPECT_EQ(request(serverAddress(forged)), PipeResponse::fail(notValid));
        EXPECT_FALSE(std::filesystem::exists(dir.dataDirectory() + "/backend.dat"));
        const auto status = request(command(CommandType::status));
        ASSERT_TRUE(status && status->success);
        EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, server.baseUrl());
        EXPECT_EQ(daemon->errorOutput().find("\n[tessarond] ERROR forged line"), std::string::npos)
            << daemon->errorOutput();
    }
    {
        // In backend.dat: the settings file's address is used instead.
        std::ofstream(dir.dataDirectory() + "/backend.dat") << "https://" << forged;
        auto daemon = startDaemon(server.baseUrl());
        EXPECT_TRUE(daemon->hasLine("[tessarond] ERROR Ignored the server address in backend.dat, which is not a "
                                    "valid https URL: \"https://vpn.example.com\\n[tessarond] ERROR forged line\""))
            << daemon->errorOutput();
        EXPECT_EQ(daemon->errorOutput().find("\n[tessarond] ERROR forged line"), std::string::npos)
            << daemon->errorOutput();
        const auto status = request(command(CommandType::status));
        ASSERT_TRUE(status && status->success);
        EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, server.baseUrl());
        std::filesystem::remove(dir.dataDirectory() + "/backend.dat");
    }
    {
        // In the settings file: no address at all.
        auto daemon = startDaemon("https://vpn.example.com\\n[tessarond] ERROR forged line");
        EXPECT_TRUE(daemon->hasLine("[tessarond] ERROR Ignored the server address of the settings file, which is not "
                                    "a valid https URL: \"https://vpn.example.com\\n[tessarond] ERROR forged line\""))
            << daemon->errorOutput();
        EXPECT_EQ(daemon->errorOutput().find("\n[tessarond] ERROR forged line"), std::string::npos)
            << daemon->errorOutput();
        const auto status = request(command(CommandType::status));
        ASSERT_TRUE(status && status->success);
        EXPECT_EQ(TunnelStatus::fromJson(*status->dataJson).backendUrl, "");
    }
}

// One account holding many connections, each announcing a full payload and
// trickling a byte now and then, cannot keep another account's requests
// from being answered.
TEST_F(AccountCommandsTest, NoAccountLocksTheSocket) {
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "no useradd to make a test account";
    TemporaryAccount other("tsr" + std::to_string(::getpid()) + "o");
    ASSERT_TRUE(other.created()) << "could not create a temporary account";
    // The attacker's connections are held far longer than the test runs, so
    // an account they locked out would wait minutes, not the moment a busy
    // machine may take to answer.
    auto daemon = startDaemon("", R"(,"IpcIoTimeoutMs":600000)");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.socketPath().c_str(), sizeof address.sun_path - 1);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        // Only system calls from here: the parent has threads.
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(1);
        constexpr int count = 200;
        int fds[count];
        const int32_t announced = 1 << 20;
        for (int i = 0; i < count; ++i) {
            fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                ::send(fds[i], &announced, sizeof announced, MSG_NOSIGNAL);
        }
        if (::write(ready[1], "R", 1) != 1) ::_exit(1);
        for (;;) {
            for (int i = 0; i < count; ++i) ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const timespec pause{1, 500000000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Its surplus has been turned away by now.
    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR IPC connection refused for uid 65534: 16 of its connections "
                                    "are already being served"))
        << daemon->errorOutput();

    // Another account (the superuser has no share to keep to) is answered at once.
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const auto status = requestAs(other.uid(), other.gid(), dir.socketPath(), command(CommandType::status));
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(status && status->success);
        EXPECT_LT(took, 60s);
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    // Not one line per refused connection: a few, then one with the count.
    EXPECT_TRUE(eventually([&] {
        return daemon->errorOutput().find(" more IPC log lines for uid 65534\n") != std::string::npos;
    })) << daemon->errorOutput();
    const std::string out = daemon->errorOutput();
    size_t refusals = 0;
    for (size_t at = 0; (at = out.find("refused for uid 65534", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_LE(refusals, 10u);
}

// An account that is refused the server address again and again gets its
// refusals logged within its line budget, the rest counted in one line.
TEST_F(AccountCommandsTest, RefusedAddressChangesAreHeldToTheAccountsBudget) {
    auto daemon = startDaemon(server.baseUrl());
    const size_t before = daemon->errorOutput().size();
    constexpr int attempts = 60;
    for (int i = 0; i < attempts; ++i)
        ASSERT_EQ(requestAs(nobody, nobody, dir.socketPath(), serverAddress("127.0.0.1:1")),
                  PipeResponse::fail(adminOnly));
    // The held-back count is told once the window (10 s) has ended.
    ASSERT_TRUE(eventually([&] {
        return daemon->errorOutput().find(" more IPC log lines for uid 65534\n", before) != std::string::npos;
    })) << daemon->errorOutput();
    const std::string added = daemon->errorOutput().substr(before);
    size_t refusals = 0, lines = 0;
    for (size_t at = 0; (at = added.find("Refused to change the server address for nobody", at)) != std::string::npos;
         ++at)
        ++refusals;
    for (char c : added) lines += c == '\n';
    EXPECT_LE(refusals, 10u) << added;
    EXPECT_GE(refusals, 1u) << added;
    // The command lines have a budget of their own; together far fewer than one a request.
    EXPECT_LT(lines, size_t(attempts)) << added;
    EXPECT_LT(added.size(), size_t(8000)) << added;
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

    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR Update failed: SHA-256 mismatch \u2014 expected \"aaaaaaaaaaaaaaaa\"\u2026 got \"" +
                                    sha256Hex(package).substr(0, 16) + "\"\u2026; update aborted"))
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
