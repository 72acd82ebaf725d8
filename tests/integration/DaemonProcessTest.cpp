// tessarond as a process: start-up, the socket, every command, peer
// identification, shutdown, and the paths that must refuse to start or keep
// serving.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "DaemonProcess.h"
#include "TemporaryAccount.h"
#include "daemon/DaemonCore.h"
#include "ipc/IpcProtocol.h"
#include "ipc/ServerAddressExample.h"
#include "platform/ProcessRunner.h"
#include "tunnel/TunnelMarker.h"

namespace tessaron::integration {
namespace {

using namespace std::chrono_literals;

// Settings with the Tessaron section and both fields as empty strings.
// BadSettingsStopStartUpWithoutASocket shows that a number for BackendUrl or a lower-case section
// name is refused, so this is the shape start-up accepts. The empty BackendUrl leaves the backend
// unconfigured, which is why RepliesToEveryCommand expects backendUnconfigured, an unreachable
// registration server and the running version as the newest.
constexpr const char* goodSettings = R"({"Tessaron":{"BackendUrl":"","ApiKey":""}})";

// Keeps the permission bits together with setuid, setgid and sticky (07777). lstat does not follow
// a symlink, so the mode is that of the path itself. A missing path gives 0, so a check such as
// EXPECT_EQ(..., 0600u) fails cleanly instead of raising an error.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// lstat counts a socket, a directory or a dangling symlink as present. The shutdown tests need
// exactly that to see whether the socket file was left behind.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Sorted so that comparing with an expected vector does not depend on directory order. The
// error_code overload turns a missing directory into an empty list instead of an exception.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only the command type is set; every other field keeps its default. RepliesToEveryCommand depends
// on this to get the "is required" and "Invalid profile name" answers.
PipeCommand command(CommandType type) {
    PipeCommand c;
    c.command = type;
    return c;
}

class DaemonProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tessarond runs as root; these tests need root";
    }

    // A started daemon with working settings, ready to serve.
    std::unique_ptr<DaemonProcess> startDaemon(const std::string& extraOverrides = "") {
        // Settings are written before overrides, and extraOverrides is passed to writeOverrides as
        // given, for example the fragment "IpcIoTimeoutMs":500.
        dir.writeSettings(goodSettings);
        dir.writeOverrides(extraOverrides);
        auto daemon = std::make_unique<DaemonProcess>(dir);
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
        // return void. On a time-out the daemon is still returned, so the caller's own checks
        // report the failure together with the captured output.
        EXPECT_TRUE(eventually([&] { return daemon->errorOutput().find("Tessaron daemon started") != std::string::npos; }))
            << daemon->errorOutput();
        return daemon;
    }

    std::string clientIdLine(const DaemonProcess& daemon) {
        std::smatch m;
        const std::string out = daemon.errorOutput();
        // Captures the 36-character ClientId made of upper-case hex digits and hyphens. It is
        // static, so the pattern is compiled once.
        static const std::regex started(R"(\[tessarond\] Tessaron daemon started \(ClientId=([0-9A-F-]{36})\))");
        // Gives an empty string until the start line has been printed, which lets callers poll
        // with eventually(!clientIdLine(...).empty()).
        return std::regex_search(out, m, started) ? m[1].str() : "";
    }

    // gtest builds a new fixture for each test, so each test gets its own DaemonDirectory, and
    // with it its own settings, data directory and socket path.
    DaemonDirectory dir;
};

TEST_F(DaemonProcessTest, StartsInOrderWithItsSocketAndIdentity) {
    auto daemon = startDaemon();
    const std::string out = daemon->errorOutput();
    // The watchers come up with the stores, before the socket.
    const std::string power = "[tessarond] PowerMonitor: registered for sleep/wake\n";
    const std::string listening = "[tessarond] IPC socket listening at " + dir.socketPath() + "\n";
    // rfind(x, 0) == 0 means the output begins with x. The power monitor line must come first,
    // with the socket line directly after it.
    ASSERT_EQ(out.rfind(power + listening, 0), 0u) << out;
    const std::string id = clientIdLine(*daemon);
    ASSERT_FALSE(id.empty()) << out;
    // Exact equality means start-up prints these three lines and nothing more.
    EXPECT_EQ(out, power + listening + "[tessarond] Tessaron daemon started (ClientId=" + id + ")\n");

    // The socket is 0666 so that any local account can connect. The peer tests then rely on the
    // daemon telling accounts apart by who connected, not by file permissions.
    EXPECT_EQ(modeOf(dir.socketPath()), 0666u);
    // The lambda is called at once, only to obtain st_mode for S_ISSOCK.
    EXPECT_TRUE(S_ISSOCK([&] {
        struct stat st {};
        ::lstat(dir.socketPath().c_str(), &st);
        return st.st_mode;
    }()));
    const std::string registration = dir.dataDirectory() + "/registration.json";
    EXPECT_EQ(modeOf(registration), 0600u);
    std::ifstream in(registration);
    const auto saved = nlohmann::json::parse(in);
    // A fresh identity is saved with exactly these two members, and IsActive starts out false.
    EXPECT_EQ(saved, (nlohmann::json{{"ClientId", id}, {"IsActive", false}}));

    // The identity survives a restart.
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitForExit().exited);
    // A second process on the same directory reads registration.json back, so it must log the same
    // ClientId.
    auto again = std::make_unique<DaemonProcess>(dir);
    ASSERT_TRUE(again->waitForLine("[tessarond] Tessaron daemon started (ClientId=" + id + ")"))
        << again->errorOutput();
}

TEST_F(DaemonProcessTest, UnreadableRegistrationIsReplacedWithALogLine) {
    dir.writeSettings(goodSettings);
    // "abc" is not a 36-character id, so the daemon does not take this file as an identity.
    std::ofstream(dir.dataDirectory() + "/registration.json") << R"({"ClientId":"abc","IsActive":true})";
    dir.writeOverrides();
    DaemonProcess daemon(dir);
    ASSERT_TRUE(eventually([&] { return daemon.errorOutput().find("daemon started") != std::string::npos; }));
    const std::string out = daemon.errorOutput();
    EXPECT_NE(out.find("[tessarond] Could not read registration.json ("), std::string::npos) << out;
    EXPECT_NE(out.find(") \u2014 generating new client ID\n"), std::string::npos) << out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes the content as is. Several tests use it to plant damaged files.
void spit(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching resumes after the end of each match, so matches are counted without overlap: "aa"
    // in "aaa" counts 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Nothing the start-up finds unusable goes without a word: each file it
// passes over or removes is named in one line with the reason.
TEST_F(DaemonProcessTest, EachFileTheStartPassesOverIsNamedWithTheReason) {
    dir.writeSettings(goodSettings);
    dir.writeOverrides();
    const std::string data = dir.dataDirectory();
    const std::string run = data + "/run";
    // create_directories returns true only when it created the directory, so this also asserts
    // that run/ did not exist before.
    ASSERT_TRUE(std::filesystem::create_directories(run));
    ASSERT_TRUE(std::filesystem::create_directories(data + "/users"));

    // A child that exits at once and is reaped, giving a pid the markers can record whose process
    // has already ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const platform::ProcessIdentity somebody{"/usr/bin/wireguard-go", "1"};
    TunnelMarker gone{"gone", "utun9", ended, std::nullopt, somebody};
    // An empty interface together with provisional makes the marker one for a start that was cut
    // off. The expected line below wording differs from the one for gone.json.
    TunnelMarker cutOff{"cut", "", ended, std::nullopt, somebody};
    cutOff.provisional = true;
    spit(run + "/gone.json", gone.toJson());
    spit(run + "/cut.json", cutOff.toJson());
    // Truncated JSON is removed as "not a tunnel marker".
    spit(run + "/broken.json", "{\"profile\":");
    ASSERT_TRUE(std::filesystem::create_directory(run + "/blocked.json"));
    ASSERT_TRUE(std::filesystem::create_directory(data + "/autoconnect.json"));
    spit(data + "/users/stray", "not a directory");
    // A users.json temporary name, which start-up removes as left over from an interrupted write.
    spit(data + "/users.json.tmp-0123456789ab", "half");
    // A cut-off identity. It has to survive byte for byte as registration.json.damaged.
    const std::string cutIdentity = R"({"ClientId":"0F8FAD5B-D9CB)";
    spit(data + "/registration.json", cutIdentity);

    DaemonProcess daemon(dir);
    // Waits for the ClientId line. The scan lines checked below are therefore expected to be
    // printed before the start line.
    ASSERT_TRUE(eventually([&] { return !clientIdLine(daemon).empty(); })) << daemon.errorOutput();
    const std::string pid = std::to_string(ended);
    const std::string q = "\"";
    // Each line is looked up on its own with hasLine, so the order of these lines is not checked.
    for (const std::string& line : {
             "[tessarond] Removed " + q + data + "/users.json.tmp-0123456789ab" + q +
                 ": a temporary file left by an interrupted write",
             "[tessarond] Passed over " + q + data + "/users/stray" + q + ": it is not a user's directory",
             "[tessarond] Passed over " + q + data + "/autoconnect.json" + q +
                 ": it cannot be read (Is a directory); auto-connect starts from its defaults",
             "[tessarond] Removed the tunnel marker " + q + run + "/gone.json" + q + ": its wireguard-go (pid " + pid +
                 ") is no longer running",
             "[tessarond] Removed the tunnel marker " + q + run + "/cut.json" + q +
                 ": it records a start that was cut off, and its wireguard-go (pid " + pid + ") is no longer running",
             "[tessarond] Removed the tunnel marker " + q + run + "/broken.json" + q + ": it is not a tunnel marker",
             "[tessarond] Passed over the tunnel marker " + q + run + "/blocked.json" + q +
                 ": it cannot be read (Is a directory)",
         })
        EXPECT_TRUE(daemon.hasLine(line)) << line << "\n" << daemon.errorOutput();
    // Exactly three markers are removed (gone, cut and broken); blocked.json is passed over, not
    // removed.
    EXPECT_EQ(occurrences(daemon.errorOutput(), "Removed the tunnel marker"), 3u) << daemon.errorOutput();

    // The damaged identity is kept beside the new one, and the line says so.
    const std::string out = daemon.errorOutput();
    EXPECT_NE(out.find("; kept as registration.json.damaged) \u2014 generating new client ID\n"), std::string::npos)
        << out;
    EXPECT_EQ(slurp(data + "/registration.json.damaged"), cutIdentity);
    // The new registration.json holds the same ClientId the daemon logged.
    EXPECT_EQ(nlohmann::json::parse(slurp(data + "/registration.json"))["ClientId"], clientIdLine(daemon));
    EXPECT_FALSE(exists(run + "/gone.json"));
    EXPECT_TRUE(exists(run + "/blocked.json"));
}

// The key every profile is sealed under is never replaced: cut short it is
// reported at start and by each command that needs it, and the store stays
// as it is, so that the whole key, put back, opens every profile again.
TEST_F(DaemonProcessTest, ACutProfileKeyIsReportedAndNeverReplaced) {
    // A profile in WireGuard format. Its only role here is to be accepted by uploadConfig and then
    // sealed under the profile key.
    const std::string profile =
        "[Interface]\nPrivateKey = YAmn6FE+jWVYvg91wcm7cgUYq+cl4jBSHgRXwH9oUdj=\nAddress = 10.8.0.2/32\n"
        "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 10.0.0.0/8\n"
        "Endpoint = 192.0.2.1:51820\n";
    // A new connection for each request. value_or turns a missing reply into a failure, so the
    // comparisons below report a mismatch instead of dereferencing an empty optional.
    const auto upload = [&](const std::string& name) {
        PipeCommand c = command(CommandType::uploadConfig);
        c.profileName = name;
        c.configContent = profile;
        return RawClient(dir.socketPath()).request(c).value_or(PipeResponse::fail("no reply"));
    };
    const auto connect = [&](const std::string& name) {
        PipeCommand c = command(CommandType::connect);
        c.profileName = name;
        return RawClient(dir.socketPath()).request(c).value_or(PipeResponse::fail("no reply"));
    };
    const std::string keyPath = dir.dataDirectory() + "/master.key";
    // The profiles live under users/root because the requests come from root.
    const std::string userDir = dir.dataDirectory() + "/users/root";
    std::string id;
    {
        auto daemon = startDaemon();
        ASSERT_EQ(upload("work"), PipeResponse::ok());
        id = clientIdLine(*daemon);
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->waitForExit().exited);
    }
    const std::string key = slurp(keyPath);
    ASSERT_EQ(key.size(), 32u);
    const std::string sealed = slurp(userDir + "/work.conf.enc");
    spit(keyPath, key.substr(0, 16));
    // Active, so that a connect gets as far as the profile.
    spit(dir.dataDirectory() + "/registration.json", R"({"ClientId":")" + id + R"(","IsActive":true})");

    auto daemon = startDaemon();
    const std::string damaged = "The profile key " + keyPath + " is damaged: 16 bytes where 32 are expected.";
    EXPECT_TRUE(daemon->hasLine("[tessarond] ERROR " + damaged)) << daemon->errorOutput();
    EXPECT_EQ(upload("home"), PipeResponse::fail(damaged));
    EXPECT_EQ(connect("work"), PipeResponse::fail(damaged));
    // A second upload fails the same way, so the first failure did not write a new key.
    EXPECT_EQ(upload("home"), PipeResponse::fail(damaged)) << "the key stays as it is";
    // The commands return the message to the client but do not log it, so it appears in the output
    // only once.
    EXPECT_EQ(occurrences(daemon->errorOutput(), damaged), 1u) << "reported once at start";
    EXPECT_EQ(slurp(keyPath), key.substr(0, 16));
    // No home.conf.enc was created, and work.conf.enc is unchanged, as the next line checks.
    EXPECT_EQ(entries(userDir), std::vector<std::string>{"work.conf.enc"});
    EXPECT_EQ(slurp(userDir + "/work.conf.enc"), sealed);

    // A whole key that is not the profile's: the profile names itself.
    spit(keyPath, std::string(32, 'k'));
    EXPECT_EQ(connect("work"),
              PipeResponse::fail("Could not open the stored profile 'work': it is damaged or sealed with another key."));

    // The key put back: the store works as before.
    spit(keyPath, key);
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitForExit().exited);
    daemon = startDaemon();
    EXPECT_FALSE(daemon->hasLine("[tessarond] ERROR " + damaged));
    EXPECT_EQ(upload("home"), PipeResponse::ok());
    EXPECT_EQ(slurp(keyPath), key);
    // Both profiles are now sealed under the original key.
    EXPECT_EQ(entries(userDir), (std::vector<std::string>{"home.conf.enc", "work.conf.enc"}));
}

TEST_F(DaemonProcessTest, RepliesToEveryCommand) {
    auto daemon = startDaemon();
    // Which payload a successful reply must carry. none means a bare ok.
    enum class Data { none, status, registration, version, configInfo };
    struct Case {
        PipeCommand command;
        std::optional<std::string> error; // none: success
        Data data = Data::none;
    };
    std::vector<Case> cases;
    for (int raw = 0; raw <= 13; ++raw) {
        const CommandType type = *commandTypeFromRaw(raw);
        if (type == CommandType::connect) {
            // A fresh identity is not active, and that counts as answered.
            cases.push_back({command(type), "Not authorized — activate key " + clientIdLine(*daemon) + " in the admin panel."});
        } else if (type == CommandType::disconnect) {
            cases.push_back({command(type), "No tunnel is currently active."});
        } else if (type == CommandType::uploadConfig) {
            cases.push_back({command(type), "Config content is required."});
        } else if (type == CommandType::deleteProfile) {
            cases.push_back({command(type), "Invalid profile name."});
        } else if (type == CommandType::getConfigInfo) {
            cases.push_back({command(type), std::nullopt, Data::configInfo});
        } else if (type == CommandType::status || type == CommandType::syncStatus) {
            cases.push_back({command(type), std::nullopt, Data::status});
        } else if (type == CommandType::registerClient) {
            cases.push_back({command(type), std::nullopt, Data::registration});
        } else if (type == CommandType::notifyOffline || type == CommandType::sendLogs) {
            cases.push_back({command(type), std::nullopt});
        } else if (type == CommandType::setAutoConnect) {
            // Without autoConnectEnabled the command is refused. With it set to true it succeeds,
            // which the status check further down does not see because every status case runs
            // before this one.
            cases.push_back({command(type), "AutoConnectEnabled must be specified."});
            PipeCommand on = command(type);
            on.autoConnectEnabled = true;
            cases.push_back({on, std::nullopt});
        } else if (type == CommandType::mfaEnrollConfirm) {
            cases.push_back({command(type), "A TOTP code is required."});
            PipeCommand blank = command(type);
            blank.mfaCode = "   ";
            cases.push_back({blank, "A TOTP code is required."});
            PipeCommand code = command(type);
            // The code is accepted as input even with spaces around it, and is then turned down. A
            // blank code, by contrast, counts as missing.
            code.mfaCode = " 123456 ";
            cases.push_back({code, "That code was not accepted. Please try again."});
        } else if (type == CommandType::checkUpdate) {
            cases.push_back({command(type), std::nullopt, Data::version});
        } else if (type == CommandType::setBackendUrl) {
            // An empty backendDns gives the daemon's text for an invalid server address.
            cases.push_back({command(type), invalidServerAddressText()});
        } else {
            // A command value that has no case fails the test here instead of going unchecked.
            ADD_FAILURE() << "no case for " << commandName(type);
        }
    }
    for (const auto& c : cases) {
        const std::string name(commandName(c.command.command));
        // A separate connection for each command, so one reply cannot affect the next.
        RawClient client(dir.socketPath());
        auto reply = client.request(c.command);
        ASSERT_TRUE(reply) << name;
        EXPECT_FALSE(reply->isLanConflict) << name;
        if (c.error) {
            EXPECT_EQ(*reply, PipeResponse::fail(*c.error)) << name;
        } else if (c.data == Data::none) {
            EXPECT_EQ(*reply, PipeResponse::ok()) << name;
        } else if (c.data == Data::configInfo) {
            ASSERT_TRUE(reply->success) << name;
            // No profile is stored, so the information equals a default ConfigInfo.
            EXPECT_EQ(ConfigInfo::fromJson(*reply->dataJson), ConfigInfo{}) << name;
        } else if (c.data == Data::registration) {
            ASSERT_TRUE(reply->success) << name;
            // No server address is configured.
            EXPECT_EQ(RegistrationResult::fromJson(*reply->dataJson),
                      (RegistrationResult{false, "Could not reach the registration server. Please try again later."}));
        } else if (c.data == Data::version) {
            ASSERT_TRUE(reply->success) << name;
            // Without a server the running version is the newest.
            EXPECT_EQ(VersionCheckResult::fromJson(*reply->dataJson),
                      (VersionCheckResult{false, "1.11.16", "1.11.16", std::nullopt}));
        } else {
            ASSERT_TRUE(reply->success) << name;
            const TunnelStatus status = TunnelStatus::fromJson(*reply->dataJson);
            EXPECT_FALSE(status.isConnected);
            // Present and false, not absent: the fresh identity is known to be inactive.
            EXPECT_EQ(status.registrationIsActive, std::optional<bool>(false));
            EXPECT_FALSE(status.backendReachable);
            EXPECT_FALSE(status.autoConnectEnabled);
            EXPECT_EQ(status.backendUrl, "");
            EXPECT_TRUE(status.backendUnconfigured);
        }
        // Each command is logged with the account name of the peer.
        EXPECT_TRUE(daemon->waitForLine("[tessarond] Command " + name + " from root")) << name;
    }
}

TEST_F(DaemonProcessTest, PeerRunningAsNobodyIsServedUnderItsName) {
    auto daemon = startDaemon();
    // The peer runs as uid and gid 65534, and the daemon must log it under the name nobody.
    auto reply = requestAs(65534, 65534, dir.socketPath(), command(CommandType::status));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success);
    EXPECT_TRUE(daemon->waitForLine("[tessarond] Command status from nobody")) << daemon->errorOutput();
}

// An account whose name is a service label must not pass for the service.
TEST_F(DaemonProcessTest, AccountNamedLikeAServiceLabelIsRefused) {
    if (!exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd to make a test account";
    // The name matches a service label. If useradd fails or the account already exists, the test
    // is skipped.
    TemporaryAccount account("mfasessionexpired");
    if (!account.created()) GTEST_SKIP() << "could not create the test account (or it already exists)";
    auto daemon = startDaemon();
    // The peer gets no reply at all, only the logged error.
    EXPECT_FALSE(requestAs(account.uid(), account.gid(), dir.socketPath(), command(CommandType::status)));
    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR Could not identify IPC peer")) << daemon->errorOutput();
    EXPECT_EQ(daemon->errorOutput().find("from mfasessionexpired"), std::string::npos);
    // Everyone else is still served.
    EXPECT_TRUE(requestAs(65534, 65534, dir.socketPath(), command(CommandType::status)));
}

TEST_F(DaemonProcessTest, PeerWithoutAnAccountIsRefused) {
    // Counts up from this uid until getpwuid finds no account for it.
    uid_t unused = 3999999;
    while (::getpwuid(unused) != nullptr) ++unused;
    auto daemon = startDaemon();
    EXPECT_FALSE(requestAs(unused, unused, dir.socketPath(), command(CommandType::status)));
    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR Could not identify IPC peer")) << daemon->errorOutput();
}

TEST_F(DaemonProcessTest, TermAndIntShutDownCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto daemon = startDaemon();
        // This connection stays open and silent during shutdown.
        RawClient idle(dir.socketPath()); // a connection in progress does not hold shutdown back
        ASSERT_TRUE(idle.connected());
        daemon->signal(sig);
        const Exit exit = daemon->waitForExit();
        EXPECT_TRUE(exit.exited) << sig;
        EXPECT_EQ(exit.status, 0) << sig;
        // The socket file is removed on a clean exit.
        EXPECT_FALSE(exists(dir.socketPath())) << sig;
        const std::string out = daemon->errorOutput();
        EXPECT_NE(out.find("[tessarond] Shutting down\n[tessarond] Daemon stopped\n"), std::string::npos) << out;
        // Closing the listener during shutdown must not be logged as a failed accept().
        EXPECT_EQ(out.find("accept() failed"), std::string::npos) << out;
    }
}

// A stop asked for while the daemon is still starting is served once it has
// started, as cleanly as any other: it neither ends the daemon half-way nor
// leaves its socket behind.
TEST_F(DaemonProcessTest, AStopAskedForDuringStartUpIsServedOnceStarted) {
    for (int sig : {SIGTERM, SIGINT}) {
        dir.writeSettings(goodSettings);
        dir.writeOverrides();
        DaemonProcess daemon(dir);
        // Signalled the moment its first part is up, with no pause between the
        // look and the signal, so the rest of the start is still to come.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A loop without sleeping, so the signal arrives as close as possible to the power monitor
        // line, while the rest of start-up may still be running.
        while (daemon.errorOutput().find("PowerMonitor: registered") == std::string::npos &&
               std::chrono::steady_clock::now() < giveUp) {
        }
        daemon.signal(sig);
        const Exit exit = daemon.waitForExit();
        EXPECT_TRUE(exit.exited) << sig;
        EXPECT_EQ(exit.status, 0) << sig;
        EXPECT_FALSE(exists(dir.socketPath())) << sig;
        const std::string out = daemon.errorOutput();
        // The same two shutdown lines as a stop after a full start.
        EXPECT_NE(out.find("[tessarond] Shutting down\n[tessarond] Daemon stopped\n"), std::string::npos) << out;
    }
}

TEST_F(DaemonProcessTest, NonRootStartOnlyPrintsTheRootMessage) {
    dir.writeSettings(goodSettings);
    dir.writeOverrides();
    // Snapshot of the data directory, used to show that the refused start writes nothing.
    const auto before = entries(dir.dataDirectory());
    // Started as uid 65534: the daemon must exit with status 1 and print one line only.
    DaemonProcess daemon(dir, uid_t(65534));
    const Exit exit = daemon.waitForExit();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(daemon.errorOutput(), "tessarond must be run as root\n");
    EXPECT_EQ(entries(dir.dataDirectory()), before);
    EXPECT_FALSE(exists(dir.socketPath()));
}

TEST_F(DaemonProcessTest, BadSettingsStopStartUpWithoutASocket) {
    const std::string path = dir.dataDirectory() + "/appsettings.json";
    struct Case {
        std::optional<std::string> file;
        std::string expected;
    } cases[] = {
        {std::nullopt, path + " not found. Copy /usr/share/doc/tessaron/appsettings.json.example there and fill in BackendUrl + ApiKey.\n"},
        {R"({"Tessaron":{"BackendUrl":5,"ApiKey":"k"}})", "appsettings.json is malformed: "},
        {R"({"tessaron":{"BackendUrl":"","ApiKey":""}})", "appsettings.json is malformed: "},
        {"not json", "appsettings.json is malformed: "},
    };
    for (const auto& c : cases) {
        ::mkdir(dir.dataDirectory().c_str(), 0700);
        // Removes the previous case's file, so the first case really has none.
        std::filesystem::remove(path);
        if (c.file) std::ofstream(path) << *c.file;
        dir.writeOverrides();
        DaemonProcess daemon(dir);
        const Exit exit = daemon.waitForExit();
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 1);
        // Only the beginning is compared, because the text after "malformed: " differs from case
        // to case.
        EXPECT_EQ(daemon.errorOutput().rfind(c.expected, 0), 0u) << daemon.errorOutput();
        // The first newline is the last character, so the output is exactly one line.
        EXPECT_EQ(daemon.errorOutput().find('\n'), daemon.errorOutput().size() - 1) << "one line";
        EXPECT_FALSE(exists(dir.socketPath()));
        // No identity is created, so settings are checked before the registration is read or
        // written.
        EXPECT_FALSE(exists(dir.dataDirectory() + "/registration.json"));
    }
}

TEST_F(DaemonProcessTest, StaleSocketFilesAreReplaced) {
    // A plain file, then the socket of a daemon that was killed outright.
    std::ofstream(dir.socketPath()) << "stale";
    auto first = startDaemon();
    EXPECT_TRUE(RawClient(dir.socketPath()).request(command(CommandType::status)));
    // SIGKILL gives the daemon no chance to clean up, so the socket file stays behind with nobody
    // listening.
    first->signal(SIGKILL);
    first->waitForExit();
    ASSERT_TRUE(exists(dir.socketPath()));
    // Connecting to the leftover socket fails, which proves it is stale.
    EXPECT_FALSE(RawClient(dir.socketPath()).connected());

    // The second daemon takes the stale path over and serves on it.
    auto second = startDaemon();
    auto reply = RawClient(dir.socketPath()).request(command(CommandType::status));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success);
}

TEST_F(DaemonProcessTest, IpcStartFailureExitsWithTheErrorLine) {
    dir.writeSettings(goodSettings);
    // The overrides are written by hand so the socket path points into a directory that does not
    // exist, which makes bind fail with ENOENT.
    std::ofstream(dir.overridesPath()) << R"({"DataDirectory":")" << dir.dataDirectory()
                                       << R"(","SocketPath":")" << dir.root() << R"(/missing/t.sock"})";
    DaemonProcess daemon(dir);
    const Exit exit = daemon.waitForExit();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    // The error line carries the errno value, and the process exits with status 1.
    EXPECT_TRUE(daemon.hasLine("[tessarond] ERROR Could not start IPC server: bindFailed(" + std::to_string(ENOENT) +
                               ")"))
        << daemon.errorOutput();
}

TEST_F(DaemonProcessTest, BadCommandLinesAreRefused) {
    dir.writeSettings(goodSettings);
    // A flag with no value, an unknown flag, and an overrides file that does not exist. Each one
    // exits with status 2, unlike the status 1 used for settings and root failures.
    for (std::vector<std::string> args : {std::vector<std::string>{"--overrides"},
                                          std::vector<std::string>{"--other", "x"},
                                          std::vector<std::string>{"--overrides", dir.root() + "/none.json"}}) {
        DaemonProcess daemon(dir, std::nullopt, args);
        const Exit exit = daemon.waitForExit();
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 2) << daemon.errorOutput();
        EXPECT_FALSE(exists(dir.socketPath()));
    }
}

TEST_F(DaemonProcessTest, MisbehavingClientsNeverStopTheServer) {
    // A 500 ms I/O time-out, so the idle client below is let go quickly.
    auto daemon = startDaemon(R"("IpcIoTimeoutMs":500)");
    RawClient idle(dir.socketPath()); // connects and never sends
    ASSERT_TRUE(idle.connected());

    // Sends one kind of bad input on a new connection. It expects a failure reply carrying the
    // error text and a matching log line, and then checks that a fresh client is still served.
    auto expectError = [&](const std::function<void(const RawClient&)>& send, const std::string& error) {
        RawClient client(dir.socketPath());
        send(client);
        auto reply = client.reply();
        ASSERT_TRUE(reply) << error;
        EXPECT_EQ(*reply, PipeResponse::fail(error));
        EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR IPC error from root: " + error)) << daemon->errorOutput();
        // Everyone else is still served, the idle client included in the count.
        EXPECT_TRUE(RawClient(dir.socketPath()).request(command(CommandType::status)));
    };
    // Header bytes and then the body "garbage". Because the answer is about JSON, the length was
    // accepted and the body was parsed.
    expectError([](const RawClient& c) { c.sendRaw(std::string("\x07\x00\x00\x00garbage", 11)); }, "invalid JSON");
    // 1 << 21 is 2097152. The length is refused and repeated back in the error.
    expectError([](const RawClient& c) { c.sendHeader(1 << 21); }, "invalidLength(2097152)");
    expectError([](const RawClient& c) { c.sendHeader(0); }, "invalidLength(0)");
    // 14 is one past the last command value tried in RepliesToEveryCommand.
    expectError(
        [](const RawClient& c) {
            const std::string body = R"({"Command":14})";
            c.sendHeader(static_cast<int32_t>(body.size()));
            c.sendRaw(body);
        },
        "Command: 14 is not a command");
    // The header promises 64 bytes but only 6 follow, and then the write side is closed. The read
    // ends with connectionClosed, yet the client still receives the reply.
    expectError(
        [](const RawClient& c) {
            c.sendHeader(64);
            c.sendRaw(R"({"Comm)");
            c.closeWrite();
        },
        "connectionClosed");
    { RawClient gone(dir.socketPath()); }
    EXPECT_TRUE(daemon->waitForLine("[tessarond] ERROR IPC error from root: connectionClosed"));

    // The idle client is let go after the receive time-out.
    auto reply = idle.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PipeResponse::fail("ioError(" + std::to_string(EAGAIN) + ")"));
    EXPECT_TRUE(RawClient(dir.socketPath()).request(command(CommandType::status)));
}

TEST_F(DaemonProcessTest, ConnectionCapRefusesOnlyTheSurplus) {
    // At most two connections, and a long time-out so the two silent clients keep their slots for
    // the whole test.
    auto daemon = startDaemon(R"("IpcMaxConnections":2,"IpcIoTimeoutMs":60000)");
    RawClient a(dir.socketPath()), b(dir.socketPath());
    ASSERT_TRUE(a.connected() && b.connected());
    const std::string refusedLine = "[tessarond] ERROR IPC connection refused: 2 connections are already being served";
    // The two silent clients hold both slots once accepted; a third is closed unanswered.
    ASSERT_TRUE(eventually([&] {
        RawClient probe(dir.socketPath());
        return !probe.request(command(CommandType::status)) && daemon->hasLine(refusedLine);
    }));
    // Closing a's write side ends its read with connectionClosed, which frees a slot.
    a.closeWrite(); // frees a slot: its connection ends with connectionClosed
    EXPECT_TRUE(a.reply());
    // With a slot free, new requests are served again.
    EXPECT_TRUE(eventually([&] { return RawClient(dir.socketPath()).request(command(CommandType::status)).has_value(); }));
}

} // namespace
} // namespace tessaron::integration
