#include "tunnel/TunnelEngine.h"
#include "tunnel/TunnelMarker.h"

#include "Eventually.h"
#include "RecordingRunner.h"
#include "SettingText.h"
#include "StoreTestSupport.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"
#include "platform/ProcessRunner.h"
#include "platform/InstalledLayout.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "platform/macos/MacTunnelProcessInspector.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tessaron;
namespace fs = std::filesystem;

namespace {

// keyA and keyB are base64 keys. hexA and hexB are the hex forms the control-socket request
// carries for them, as UpAndDown checks.
const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string hexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string keyB = "//////////////////////////////////////////8=";
const std::string hexB = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// A profile with one peer. Its Address, AllowedIPs and DNS lines produce the address, route and
// DNS calls that UpAndDown expects, in that order.
const std::string profileText = "[Interface]\nPrivateKey = " + keyA +
                                "\nAddress = 10.0.0.2/32\nDNS = 10.0.0.1\n[Peer]\nPublicKey = " + keyB +
                                "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 10.0.0.0/24\n";

// Replaces the platform's network configuration. Each call is recorded as one line of text, and
// any setting whose text is in refused is reported back to the engine as refused.
class RecordingNetwork : public platform::NetworkConfigurator {
public:
    // Every recorded call, in order; tests clear it between phases to compare only what follows.
    std::vector<std::string> calls;
    std::set<std::string> refused; // settings the system refuses, as calls records them
    // Records each setting, then returns the indexes of those whose text is in refused. An empty
    // result means every setting was accepted.
    std::vector<size_t> configureInterface(const std::string& iface,
                                           const std::vector<platform::InterfaceSetting>& settings) override {
        std::vector<size_t> positions;
        for (size_t i = 0; i < settings.size(); ++i) {
            calls.push_back(tessaron::testing::describe(iface, settings[i]));
            if (refused.contains(calls.back())) positions.push_back(i);
        }
        return positions;
    }
    // The path is unknown: wireguard-go keeps its own MTU.
    std::optional<long long> pathMtu(const std::vector<std::string>&) override { return std::nullopt; }
    void setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::vector<std::string>&) override {
        // Records only the first server. The no-DNS test shows that the engine makes no DNS call
        // for a profile without DNS.
        calls.push_back("dns " + iface + " " + servers.front());
    }
    void removeDns(const std::string& iface) override { calls.push_back("remove-dns " + iface); }
    // Records the prefix and reports that nothing was removed.
    std::vector<std::string> removeOrphanedDns(const std::string& prefix) override {
        calls.push_back("remove-orphaned-dns " + prefix);
        return {};
    }
};

// Waits until pid has exited; a zombie counts as exited.
bool exits(pid_t pid) {
    // Polls until the inspector no longer identifies the pid; the result is false if that never
    // happens before eventually gives up.
    platform::LinuxTunnelProcessInspector inspector;
    return test::eventually([&] { return !inspector.identity(pid); });
}

class TunnelEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
        // A location only root can write, as the engine demands of wireguard-go.
        char trusted[] = "/run/tessaron-engine-test-XXXXXX";
        // mkdtemp creates the directory with mode 0700; chmod widens it to 0755 so it stays
        // root-owned and writable only by root.
        ASSERT_NE(::mkdtemp(trusted), nullptr);
        ::chmod(trusted, 0755);
        trustedDir = trusted;
        program = trustedDir + "/wireguard-go";
        fs::copy_file(TESSARON_FAKE_WIREGUARD_GO, program);
        ::chmod(program.c_str(), 0755);

        char scratch[] = "/tmp/tessaron-engine-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch), nullptr);
        scratchDir = scratch;
        options.runDirectory = scratchDir + "/run";
        options.uapi.socketDirectory = scratchDir + "/wireguard";
        // A start that goes well is never cut short, however slowly a loaded
        // machine or a sanitizer runs the stand-in; the cases about a deadline
        // that passes shorten that one deadline.
        options.uapi.ioTimeout = generous;
        // The first candidate does not exist, so every start also shows that the engine moves on
        // to the next candidate.
        options.wireguardGoCandidates = {"/nonexistent/wireguard-go", program};
        options.interfaceNameTimeout = generous;
        options.controlSocketTimeout = generous;
        requests = scratchDir + "/requests";
        launch = scratchDir + "/launch";
        fake("normal");
    }

    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!trustedDir.empty()) fs::remove_all(trustedDir);
        if (!scratchDir.empty()) fs::remove_all(scratchDir);
    }

    void fake(const std::string& mode, const std::string& name = "utun7") {
        ::setenv("FAKE_WIREGUARD_GO_MODE", mode.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_NAME", name.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_SOCKET_DIR", options.uapi.socketDirectory.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_REQUESTS", requests.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_LAUNCH", launch.c_str(), 1);
        ::unsetenv("FAKE_WIREGUARD_GO_OCCUPY");
        ::unsetenv("FAKE_WIREGUARD_GO_OCCUPY_AT");
        ::unsetenv("FAKE_WIREGUARD_GO_CHATTER");
    }

    // generous is for waits that should never expire; passing is short enough that a case can
    // watch its one deadline pass.
    static constexpr std::chrono::milliseconds generous{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds passing{600};

    std::unique_ptr<TunnelEngine> engine() {
        // Each engine shares the fixture's network and inspector, and sees the same run directory
        // as any other engine built here. The stop-grace test changes options right after this
        // call and still expects the short deadline, so the engine takes its options when it is
        // built.
        return std::make_unique<TunnelEngine>(options, network, inspector);
    }

    // Brings the profile up expecting an error of type E; returns its text.
    template <typename E>
    std::string failingUp(TunnelEngine& e, const std::string& config = profileText,
                          const EndpointAddresses& endpoints = {}) {
        // An error of another type escapes the try block and fails the test as an uncaught
        // exception.
        try {
            e.up("work", config, endpoints);
        } catch (const E& error) {
            return error.describe();
        }
        // Reached only if up succeeded; the test then fails and the returned text is empty.
        ADD_FAILURE() << "up did not fail as expected";
        return {};
    }

    std::string received() {
        // A missing requests file reads as empty, which means nothing was sent.
        return platform::readFile(requests).value_or("");
    }

    // Every child of ours that is a running wireguard-go stand-in.
    std::vector<pid_t> runningFakes() {
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            auto id = inspector.identity(pid);
            if (!id || id->executable != program) continue;
            std::ifstream stat("/proc/" + name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name in stat sits in parentheses and may contain spaces, so reading
            // starts after the last ')': first the state field, then the parent pid.
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            // Only direct children of this test process count.
            if (parent == ::getpid()) out.push_back(pid);
        }
        return out;
    }

    std::string trustedDir, scratchDir, program, requests, launch;
    TunnelEngineOptions options;
    RecordingNetwork network;
    platform::LinuxTunnelProcessInspector inspector;
    std::vector<pid_t> started;
};

TEST_F(TunnelEngineTest, UpAndDown) {
    LogCapture logs;
    auto e = engine();
    auto handle = e->up("work", profileText);
    started.push_back(handle.pid);
    EXPECT_EQ(handle.profile, "work");
    EXPECT_EQ(handle.iface, "utun7"); // written with a trailing line feed
    EXPECT_EQ(handle.endpointHost, "203.0.113.5");
    // The private key is sent as hexA rather than the base64 text, and the request ends with an
    // empty line.
    EXPECT_EQ(received(), "set=1\nprivate_key=" + hexA + "\nreplace_peers=true\npublic_key=" + hexB +
                              "\nendpoint=203.0.113.5:51820\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\n\n");
    EXPECT_EQ(network.calls, (std::vector<std::string>{"address utun7 10.0.0.2/32", "up utun7",
                                                       "route utun7 10.0.0.0/24", "dns utun7 10.0.0.1"}));
    EXPECT_FALSE(platform::fileExists(e->interfaceNamePath("work")));
    EXPECT_TRUE(logs.contains("Tunnel 'work' up on utun7 (pid " + std::to_string(handle.pid) + ")"));

    auto marker = e->readMarker("work");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->iface, "utun7");
    EXPECT_EQ(marker->pid, handle.pid);
    EXPECT_EQ(marker->endpointHost, "203.0.113.5");
    // The marker stores the process identity next to the pid, so a later engine can tell whether
    // the pid still names the same process.
    EXPECT_EQ(marker->process, inspector.identity(handle.pid));
    struct stat st{};
    ASSERT_EQ(::stat(e->markerPath("work").c_str(), &st), 0);
    // The marker has mode 0600 and the run directory 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(options.runDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    network.calls.clear();
    e->down("work", std::nullopt, {});
    // On down only remove-dns reaches the network; the addresses and routes get no removal calls.
    EXPECT_EQ(network.calls, (std::vector<std::string>{"remove-dns utun7"}));
    EXPECT_TRUE(exits(handle.pid));
    EXPECT_FALSE(e->readMarker("work"));
    EXPECT_TRUE(logs.contains("Tunnel 'work' down"));
}

// Without an Endpoint line the handle has no endpoint host, and the marker's JSON leaves out the
// endpointHost key altogether.
TEST_F(TunnelEngineTest, MarkerWithoutEndpoint) {
    auto e = engine();
    auto handle = e->up("work", "[Interface]\nPrivateKey = " + keyA + "\n[Peer]\nPublicKey = " + keyB + "\n");
    started.push_back(handle.pid);
    EXPECT_EQ(handle.endpointHost, std::nullopt);
    auto text = platform::readFile(e->markerPath("work"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("endpointHost"), std::string::npos);
}

TEST_F(TunnelEngineTest, NoTrustedProgram) {
    // Writable by others through /tmp, writable by the group, owned by another account.
    const std::string open = scratchDir + "/wireguard-go";
    fs::copy_file(program, open);
    const std::string groupWritable = trustedDir + "/wg-group";
    fs::copy_file(program, groupWritable);
    ::chmod(groupWritable.c_str(), 0775);
    const std::string foreign = trustedDir + "/wg-foreign";
    fs::copy_file(program, foreign);
    // Giving uid and gid 65534 makes the file belong to another account.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string notExecutable = trustedDir + "/wg-plain";
    fs::copy_file(program, notExecutable);
    ::chmod(notExecutable.c_str(), 0644);

    options.wireguardGoCandidates = {"/opt/tessaron-test/wireguard-go", open, groupWritable, foreign, notExecutable};
    auto e = engine();
    EXPECT_EQ(failingUp<TunnelEngineError>(*e),
              "wireguard-go binary not found (expected at /opt/tessaron-test/wireguard-go)");
    // A refused start creates neither the run directory nor the socket directory, and starts no
    // process.
    EXPECT_FALSE(fs::exists(options.runDirectory));
    EXPECT_FALSE(fs::exists(options.uapi.socketDirectory));
    EXPECT_TRUE(runningFakes().empty());

    // A link into a trusted location qualifies; the file it names is run.
    const std::string link = trustedDir + "/wg-link";
    // The link lives in the trusted directory and points to the trusted program; the identity
    // shows the program's real path, not the link.
    fs::create_symlink(program, link);
    options.wireguardGoCandidates = {link};
    auto linked = engine();
    auto handle = linked->up("work", profileText);
    started.push_back(handle.pid);
    EXPECT_EQ(inspector.identity(handle.pid)->executable, program);
}

TEST_F(TunnelEngineTest, ParseErrorStartsNothing) {
    auto e = engine();
    // A profile without an [Interface] private key fails in parsing, before any process is
    // started.
    EXPECT_EQ(failingUp<WireGuardConfig::ParseError>(*e, "[Peer]\n"), "config has no [Interface] PrivateKey");
    EXPECT_TRUE(runningFakes().empty());
}

TEST_F(TunnelEngineTest, StartUpFaults) {
    struct Case {
        std::string mode, name, error;
        bool nameDue; // the deadline that passes: the name's, else the socket's
    } cases[] = {
        {"no-name", "utun7", "wireguard-go did not report its utun interface in time", true},
        {"normal", "", "wireguard-go did not report its utun interface in time", true}, // a lone line feed
        {"normal", "../../etc/x", "wireguard-go did not report its utun interface in time", true},
        {"normal", "eth0", "wireguard-go did not report its utun interface in time", true},
        {"no-socket", "utun7", "wireguard-go UAPI socket for utun7 never appeared", false},
    };
    for (const auto& c : cases) {
        fake(c.mode, c.name);
        // Only the deadline under test is passing, so the error shows which wait expired.
        options.interfaceNameTimeout = c.nameDue ? passing : generous;
        options.controlSocketTimeout = c.nameDue ? generous : passing;
        auto e = engine();
        EXPECT_EQ(failingUp<TunnelEngineError>(*e), c.error) << c.mode << " " << c.name;
        for (pid_t pid : runningFakes()) EXPECT_TRUE(exits(pid)) << c.mode << " " << c.name;
        EXPECT_FALSE(e->readMarker("work"));
        EXPECT_TRUE(network.calls.empty());
    }
}

// The engine takes each endpoint name at the address looked up before the
// start (an IPv6 one in brackets); a name handed in without one fails the
// start naming the host before anything is started. A bracketed IPv6 literal,
// with a zone or without, is an address and needs none.
TEST_F(TunnelEngineTest, EndpointNamesComeUpAtTheAddressesHandedIn) {
    // Builds a profile with one [Peer] per endpoint, each with the same key and allowed IPs.
    const auto withEndpoints = [](const std::vector<std::string>& endpoints) {
        std::string text = "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.0.0.2/32\n";
        for (const auto& endpoint : endpoints)
            text += "[Peer]\nPublicKey = " + keyB + "\nEndpoint = " + endpoint + "\nAllowedIPs = 10.0.0.0/24\n";
        return text;
    };
    // The addresses looked up before the start: each name maps to one IPv4 or IPv6 text.
    const EndpointAddresses looked{{"vpn.example", "198.51.100.7"}, {"six.example", "fd00::7"}};
    struct Case {
        std::vector<std::string> endpoints;
        std::string error;
    } refused[] = {
        {{"vpn.example:51820", "none.example:51820"}, "Could not resolve the endpoint host 'none.example'"},
        {{"bad\x01host:1", "vpn.example:51820"}, "Could not resolve the endpoint host 'bad\\u0001host'"},
    };
    for (const auto& c : refused) {
        auto e = engine();
        EXPECT_EQ(failingUp<TunnelEngineError>(*e, withEndpoints(c.endpoints), looked), c.error);
        EXPECT_TRUE(runningFakes().empty());
        EXPECT_FALSE(e->readMarker("work"));
        EXPECT_TRUE(network.calls.empty());
    }

    auto e = engine();
    // Five endpoints: two names, an IPv4 literal, a link-local IPv6 with a zone and a plain IPv6
    // literal. The literals pass through unchanged, and the IPv6 address looked up for six.example
    // gains brackets.
    const auto handle = e->up("work",
                              withEndpoints({"vpn.example:51820", "six.example:51821", "203.0.113.5:1",
                                             "[fe80::1%veth-c]:51822", "[fd00::9]:51823"}),
                              looked);
    started.push_back(handle.pid);
    for (const char* line : {"endpoint=198.51.100.7:51820\n", "endpoint=[fd00::7]:51821\n", "endpoint=203.0.113.5:1\n",
                             "endpoint=[fe80::1%veth-c]:51822\n", "endpoint=[fd00::9]:51823\n"})
        EXPECT_NE(received().find(line), std::string::npos) << line << received();
}

// A wireguard-go that does not end on SIGTERM (here: stopped) is killed once
// the grace has passed, whether its start failed or its tunnel goes down, and
// the engine's own child is reaped too: none of them stays, not even as a zombie.
TEST_F(TunnelEngineTest, AWireguardGoThatWillNotEndIsKilledAfterTheGrace) {
    // A stopped process leaves SIGTERM pending, so only the SIGKILL sent after this one-second
    // grace ends it.
    options.stopGrace = std::chrono::milliseconds(1000);
    // Children of ours still in the process table, zombies included.
    const auto leftOver = [] {
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat("/proc/" + name + "/stat");
            std::string line;
            std::getline(stat, line);
            if (line.find("(wireguard-go)") == std::string::npos) continue;
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == ::getpid()) out.push_back(std::stoi(name));
        }
        return out;
    };

    {
        fake("stop");
        options.interfaceNameTimeout = passing;
        auto e = engine();
        // Resetting only after the engine is built leaves this engine with the short deadline and
        // later engines with the long one.
        options.interfaceNameTimeout = generous;
        EXPECT_EQ(failingUp<TunnelEngineError>(*e), "wireguard-go did not report its utun interface in time");
        EXPECT_EQ(leftOver(), std::vector<pid_t>{});
        EXPECT_FALSE(e->readMarker("work"));
    }
    {
        fake("normal");
        auto e = engine();
        const auto handle = e->up("work", profileText);
        started.push_back(handle.pid);
        // SIGSTOP keeps the running tunnel from ending on SIGTERM during down.
        ASSERT_EQ(::kill(handle.pid, SIGSTOP), 0);
        e->down("work", std::nullopt, {});
        EXPECT_EQ(leftOver(), std::vector<pid_t>{});
    }
    {
        // Started by an instance that is gone: the marker's process is the
        // one stopped and killed; reaping it is its parent's business.
        auto first = engine();
        const auto handle = first->up("work", profileText);
        started.push_back(handle.pid);
        ASSERT_EQ(::kill(handle.pid, SIGSTOP), 0);
        // The second engine has no child of its own, so it kills the marker's process. Reaping is
        // left to this test process, the parent, which checks that the process died by SIGKILL.
        auto second = engine();
        second->down("work", std::nullopt, {});
        ASSERT_FALSE(inspector.identity(handle.pid));
        int status = 0;
        ASSERT_EQ(::waitpid(handle.pid, &status, 0), handle.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
}

// A wireguard-go that floods its output fills no log: of its 100,000 lines
// a window's budget is logged, quoted, and the rest are counted in one line.
TEST_F(TunnelEngineTest, ATunnelsOwnOutputIsHeldToItsBudget) {
    options.outputLinesPerWindow = 10;
    options.outputWindow = std::chrono::hours(1); // one window for the whole test, however slow it runs
    const std::string chattered = scratchDir + "/chattered";
    ::setenv("FAKE_WIREGUARD_GO_CHATTER", ("100000:" + chattered).c_str(), 1);
    LogCapture logs;
    {
        auto e = engine();
        const auto handle = e->up("work", profileText);
        started.push_back(handle.pid);
        // Waits for the file at the chatter path before taking the tunnel down.
        EXPECT_TRUE(tessaron::test::eventually([&] { return fs::exists(chattered); }));
        e->down("work", std::nullopt, {});
    }
    ::unsetenv("FAKE_WIREGUARD_GO_CHATTER");
    size_t logged = 0;
    for (const auto& line : logs.lines()) {
        if (line.message.rfind("wireguard-go of tunnel 'work': \"ERROR: peer(", 0) != 0) continue;
        ++logged;
        EXPECT_TRUE(line.error);
        EXPECT_NE(line.message.find(") - no known endpoint for peer\""), std::string::npos) << line.message;
    }
    EXPECT_EQ(logged, 10u);
    EXPECT_TRUE(logs.contains("Suppressed 99990 more wireguard-go lines for tunnel 'work'"));
}

TEST_F(TunnelEngineTest, StaleSocketDoesNotCount) {
    fs::create_directories(options.uapi.socketDirectory);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string stale = options.uapi.socketDirectory + "/utun7.sock";
    // Copies at most one byte less than sun_path holds, so the zeroed last byte stays as the
    // terminator.
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    fake("no-socket");
    options.controlSocketTimeout = passing;
    auto e = engine();
    EXPECT_EQ(failingUp<TunnelEngineError>(*e), "wireguard-go UAPI socket for utun7 never appeared");
}

TEST_F(TunnelEngineTest, ConfigurationFaultsStopTheChild) {
    struct Case {
        std::string mode, config, error;
        bool sent;
    } cases[] = {
        {"reject", profileText, "UAPI operation failed (errno -22)", true},
        {"hang", profileText, "UAPI protocol error: recv failed (errno 11)", false},
        {"normal", "[Interface]\nPrivateKey = " + keyA.substr(0, 43) + "\n[Peer]\nPublicKey = " + keyB + "\n",
         "not a valid base64 WireGuard key: <redacted len=43>", false},
        {"normal",
         "[Interface]\nPrivateKey = " + keyA + "\n[Peer]\nPublicKey = " + keyB +
             "\nEndpoint = 203.0.113.5:51820\rallowed_ip=0.0.0.0/0\n",
         "UAPI protocol error: request holds a control character", false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        fake(c.mode);
        // Only the stand-in that never answers waits out the control socket's
        // time-out.
        options.uapi.ioTimeout = c.mode == "hang" ? passing : generous;
        // Removing the requests file makes received() reflect only this case.
        platform::removeFile(requests);
        network.calls.clear();
        auto e = engine();
        EXPECT_EQ(failingUp<Error>(*e, c.config), c.error) << c.mode;
        // Nothing of the network was set, so no resolver is asked to undo it.
        EXPECT_TRUE(network.calls.empty()) << c.mode;
        for (pid_t pid : runningFakes()) EXPECT_TRUE(exits(pid)) << c.mode;
        EXPECT_FALSE(e->readMarker("work"));
        EXPECT_EQ(!received().empty(), c.sent) << c.mode;
        // Only the rejected case logs the refusal, and it shows the private key only by its
        // length.
        EXPECT_EQ(logs.containsPart("UAPI set rejected (errno -22) on utun7. Request: set=1\\nprivate_key=<redacted len=64>"),
                  c.mode == "reject");
    }
}

// A tunnel is up only with its addresses and the routes of its allowed IPs:
// a bring-up in which the system refuses one stops its wireguard-go, keeps
// no marker, sets no DNS and names what was refused. The other settings'
// refusals are the platform's to log, as before.
TEST_F(TunnelEngineTest, ARefusedAddressOrRouteFailsTheStartAndLeavesNothing) {
    // The settings in the order they are recorded; each case refuses one of them.
    const std::vector<std::string> settings{"address utun7 10.0.0.2/32", "up utun7", "route utun7 10.0.0.0/24"};
    struct Case {
        std::string refused;
        std::optional<std::string> error;
    } cases[] = {
        {"route utun7 10.0.0.0/24", "Could not bring up the tunnel on utun7: the system refused its route 10.0.0.0/24"},
        {"address utun7 10.0.0.2/32",
         "Could not bring up the tunnel on utun7: the system refused its address 10.0.0.2/32"},
        {"up utun7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        network.calls.clear();
        network.refused = {c.refused};
        auto e = engine();
        // Refusing the interface's up is not fatal: the tunnel comes up and its DNS is still set.
        if (!c.error) {
            const auto handle = e->up("work", profileText);
            started.push_back(handle.pid);
            auto expected = settings;
            expected.push_back("dns utun7 10.0.0.1");
            EXPECT_EQ(network.calls, expected);
            e->down("work", std::nullopt, {});
            EXPECT_TRUE(exits(handle.pid));
            continue;
        }
        EXPECT_EQ(failingUp<TunnelEngineError>(*e), *c.error);
        // All three settings were asked for, yet no DNS call followed the refusal.
        EXPECT_EQ(network.calls, settings);
        for (pid_t pid : runningFakes()) EXPECT_TRUE(exits(pid));
        EXPECT_FALSE(e->readMarker("work"));
        // The name file is gone as well, so nothing of the start is left for a later start to
        // find.
        EXPECT_FALSE(platform::fileExists(e->interfaceNamePath("work")));
    }
    network.refused.clear();
}

// A wide profile that wireguard-go refuses, connected again and again: each
// refusal is one short line that says how much of the request it leaves
// out, and the tunnel's line budget holds them; the rest are counted.
TEST_F(TunnelEngineTest, RefusedSetRequestsAddLittleToTheLog) {
    // Adds 5000 extra /24 routes. i/250+1 gives second octets 1 to 20 and i%250 gives third octets
    // 0 to 249, so each request exceeds 100000 bytes.
    std::string wide = "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + keyB +
                       "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 10.0.0.0/24";
    for (int i = 0; i < 5000; ++i) wide += ", 10." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250) + ".0/24";
    wide += "\n";
    fake("reject");
    // Three lines per window: three refusals are logged and the other nine are counted.
    options.outputLinesPerWindow = 3;
    options.outputWindow = std::chrono::hours(1);
    constexpr int attempts = 12;
    LogCapture logs;
    {
        auto e = engine();
        for (int i = 0; i < attempts; ++i)
            EXPECT_EQ(failingUp<Error>(*e, wide), "UAPI operation failed (errno -22)");
    }
    // The requests file holds every attempt's request, so dividing its size by the number of
    // attempts gives the size of one request.
    const size_t requestBytes = received().size() / attempts;
    ASSERT_GT(requestBytes, 100000u);

    size_t refusals = 0, bytes = 0;
    for (const auto& line : logs.lines()) {
        bytes += line.message.size();
        if (line.message.rfind("UAPI set rejected (errno -22) on utun7. Request: set=1\\nprivate_key=<redacted len=64>",
                               0) != 0)
            continue;
        ++refusals;
        // Each refusal line is cut to at most 600 characters and says how many bytes it leaves
        // out.
        EXPECT_LE(line.message.size(), 600u);
        EXPECT_NE(line.message.find(" more bytes)"), std::string::npos) << line.message;
        EXPECT_NE(line.message.find(" | Full response: errno=-22"), std::string::npos) << line.message;
    }
    EXPECT_EQ(refusals, 3u);
    EXPECT_TRUE(logs.contains("Suppressed " + std::to_string(attempts - 3) + " more wireguard-go lines for tunnel 'work'"));
    // All log lines together stay under 20000 bytes, while the twelve requests came to more than
    // 1.2 million bytes.
    EXPECT_LT(bytes, 20000u) << "the requests came to " << requestBytes * attempts << " bytes";
}

// A disconnect marks itself in the marker before the DNS goes: a start that
// finds the mark finishes the disconnect rather than adopt a tunnel without
// its DNS. A tunnel without DNS asks no resolver, up or down.
TEST_F(TunnelEngineTest, ADisconnectCutOffIsFinishedAndATunnelWithoutDnsAsksNoResolver) {
    // Setting stopping on the marker by hand reproduces a disconnect that was cut off after
    // marking but before the DNS was removed; reconcile must finish it rather than adopt the
    // tunnel.
    LogCapture logs;
    TunnelHandle handle;
    {
        auto first = engine();
        handle = first->up("work", profileText);
        started.push_back(handle.pid);
    }
    // A fresh engine reads the marker the first engine left; the first engine going out of scope
    // did not end the tunnel.
    auto marker = engine()->readMarker("work");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->dns, (TunnelDns{{"10.0.0.1"}, {}}));
    EXPECT_FALSE(marker->stopping);
    marker->stopping = true;
    // Rewrites the marker atomically, with the same mode the engine uses.
    platform::writeFileAtomic(engine()->markerPath("work"), marker->toJson(), 0600);
    network.calls.clear();
    EXPECT_TRUE(engine()->reconcile().empty());
    EXPECT_TRUE(exits(handle.pid));
    EXPECT_FALSE(engine()->readMarker("work"));
    // reconcile removes the tunnel's DNS, then the entries of gone interfaces whose names start
    // with utun.
    EXPECT_EQ(network.calls, (std::vector<std::string>{"remove-dns utun7", "remove-orphaned-dns utun"}));
    EXPECT_TRUE(logs.contains("Finished taking down the tunnel 'work' (pid " + std::to_string(handle.pid) + ")"));

    std::string withoutDns = profileText;
    // Cuts the DNS line out of the profile.
    withoutDns.erase(withoutDns.find("DNS = 10.0.0.1\n"), std::string("DNS = 10.0.0.1\n").size());
    auto e = engine();
    network.calls.clear();
    handle = e->up("plain", withoutDns);
    started.push_back(handle.pid);
    EXPECT_EQ(e->readMarker("plain")->dns, TunnelDns{});
    e->down("plain", std::nullopt, {});
    // Neither up nor down makes any call containing "dns", the orphan cleanup included.
    EXPECT_EQ(std::count_if(network.calls.begin(), network.calls.end(),
                            [](const std::string& call) { return call.find("dns") != std::string::npos; }),
              0)
        << ::testing::PrintToString(network.calls);
    EXPECT_TRUE(exits(handle.pid));
}

// With no marker, down touches the network only when it is given an interface name, and then
// removes only that interface's DNS. The call without a name still logs the tunnel as down.
TEST_F(TunnelEngineTest, DownWithoutTunnel) {
    LogCapture logs;
    auto e = engine();
    e->down("ghost", std::nullopt, {});
    EXPECT_TRUE(network.calls.empty());
    EXPECT_TRUE(logs.contains("Tunnel 'ghost' down"));
    e->down("ghost", "utun4", {});
    EXPECT_EQ(network.calls, (std::vector<std::string>{"remove-dns utun4"}));
}

// The first engine is destroyed but its wireguard-go keeps running; a second engine finds it
// through the marker and stops it.
TEST_F(TunnelEngineTest, AnotherInstanceStopsTheTunnelThroughItsMarker) {
    TunnelHandle handle;
    {
        auto first = engine();
        handle = first->up("work", profileText);
        started.push_back(handle.pid);
    }
    ASSERT_TRUE(inspector.identity(handle.pid));
    auto second = engine();
    network.calls.clear();
    second->down("work", std::nullopt, {});
    EXPECT_EQ(network.calls, (std::vector<std::string>{"remove-dns utun7"}));
    EXPECT_TRUE(exits(handle.pid));
    EXPECT_FALSE(second->readMarker("work"));
}

TEST_F(TunnelEngineTest, MarkersOfOtherProcessesAreNeverTrusted) {
    LogCapture logs;
    // A live wireguard-go whose interface does not exist here.
    auto first = engine();
    auto handle = first->up("work", profileText);
    started.push_back(handle.pid);

    // An unrelated process that holds a pid a marker names.
    const pid_t bystander = platform::spawnProcess("/bin/sleep", {"60"});
    ASSERT_GT(bystander, 0);
    started.push_back(bystander);
    const auto fakeIdentity = inspector.identity(handle.pid);

    fs::create_directories(options.runDirectory);
    auto write = [&](const std::string& file, const TunnelMarker& m) {
        platform::writeFileAtomic(options.runDirectory + "/" + file, m.toJson(), 0600);
    };
    write("reused.json", {"reused", "utun1", bystander, std::nullopt, fakeIdentity});
    // The marker fields are, in order: profile, interface, pid, endpoint host and process
    // identity.
    write("init.json", {"init", "utun2", 1, std::nullopt, inspector.identity(1)});
    write("dead.json", {"dead", "utun3", 999999, std::nullopt, fakeIdentity});
    write("noidentity.json", {"noidentity", "utun4", bystander, std::nullopt, std::nullopt});
    platform::writeFileAtomic(options.runDirectory + "/broken.json", "{not json", 0600);
    platform::writeFileAtomic(options.runDirectory + "/.work.name", "utun7\n", 0600);

    auto second = engine();
    EXPECT_TRUE(second->reconcile().empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(options.runDirectory)) left.push_back(entry.path().filename());
    // Only the stray name file survives reconcile.
    EXPECT_EQ(left, std::vector<std::string>{".work.name"});
    EXPECT_FALSE(logs.containsPart("Adopted"));

    // down through a marker naming a bystander signals nobody.
    write("reused.json", {"reused", "utun1", bystander, std::nullopt, fakeIdentity});
    // A down through a marker whose identity does not match its pid signals neither that pid nor
    // the real tunnel.
    second->down("reused", std::nullopt, {});
    EXPECT_TRUE(inspector.identity(bystander)) << "the bystander was signalled";
    EXPECT_TRUE(inspector.identity(handle.pid));
}

TEST_F(TunnelEngineTest, AProgramThatIsNoExecutableImageFailsToSpawn) {
    const std::string garbage = trustedDir + "/wg-garbage";
    {
        std::ofstream out(garbage);
        out << "not a program\n";
    }
    ::chmod(garbage.c_str(), 0755);
    options.wireguardGoCandidates = {garbage};
    auto e = engine();
    // An executable file that is not a program makes the spawn fail with ENOEXEC, and the error
    // carries strerror's wording.
    EXPECT_EQ(failingUp<TunnelEngineError>(*e), std::string("failed to spawn wireguard-go: ") + std::strerror(ENOEXEC));
    EXPECT_FALSE(e->readMarker("work"));
    EXPECT_TRUE(network.calls.empty());
}

TEST_F(TunnelEngineTest, DownSignalsTheTrackedChildNotTheMarkersProcess) {
    auto e = engine();
    auto handle = e->up("work", profileText);
    started.push_back(handle.pid);
    // Another live wireguard-go, which a marker could as well name.
    fake("no-name");
    const pid_t other = platform::spawnProcess(program, {});
    ASSERT_GT(other, 0);
    started.push_back(other);
    ASSERT_TRUE(inspector.identity(other));
    platform::writeFileAtomic(e->markerPath("work"),
                              TunnelMarker{"work", "utun7", other, std::nullopt, inspector.identity(other)}.toJson(),
                              0600);

    e->down("work", std::nullopt, {});
    EXPECT_TRUE(exits(handle.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(inspector.identity(other)) << "the marker's process was signalled";
    EXPECT_FALSE(e->readMarker("work"));
}

// The macOS column: wireguard-go gets the bare prefix "utun" and the three
// environment entries, and the name file alone tells the interface; the
// process is known again by what ps says of it.
TEST_F(TunnelEngineTest, MacLaunchesUtunAndReadsTheNameFile) {
    // Answers every ps query with a fixed state, start time and the configured executable, and
    // records the command it was asked to run.
    struct PsRunner : platform::CommandRunner {
        std::vector<std::string> asked;
        std::string executable;
        int run(const std::string&, const std::vector<std::string>&) override { return 0; }
        std::string runCapturing(const std::string& path, const std::vector<std::string>& args) override {
            asked.push_back(tessaron::testing::RecordingRunner::line(path, args));
            return "Ss   Wed Dec 16 12:46:19 2026     " + executable + "\n";
        }
        std::string runWithStdin(const std::string&, const std::string&) override { return ""; }
        platform::FedOutcome runFed(const std::string&, const std::vector<std::string>&,
                                    const std::string&) override {
            return {true, 0, ""};
        }
    } ps;
    ps.executable = program;
    const platform::MacTunnelProcessInspector mac(ps);
    fake("normal", "utun4");
    TunnelEngine e(options, network, mac);
    auto handle = e.up("work", profileText);
    started.push_back(handle.pid);

    EXPECT_EQ(handle.iface, "utun4");
    EXPECT_EQ(platform::readFile(launch).value_or(""),
              "argv utun\nWG_PROCESS_FOREGROUND=1\nWG_TUN_NAME_FILE=" + e.interfaceNamePath("work") +
                  "\nLOG_LEVEL=error\n");
    EXPECT_FALSE(platform::fileExists(e.interfaceNamePath("work")));
    EXPECT_EQ(ps.asked, std::vector<std::string>{"/bin/ps -o stat= -o lstart= -o comm= -p " +
                                                 std::to_string(handle.pid)});
    auto marker = e.readMarker("work");
    ASSERT_TRUE(marker);
    // The identity pairs the executable with the start time that ps printed.
    EXPECT_EQ(marker->process, (platform::ProcessIdentity{program, "Wed Dec 16 12:46:19 2026"}));
    e.down("work", std::nullopt, {});
    EXPECT_TRUE(exits(handle.pid));
}

// A daemon killed while a tunnel comes up: the engine runs in a child process
// that is killed once the start has reached a point; the stand-in it started
// lives on. The next start takes such a tunnel down, never adopts it.
TEST_F(TunnelEngineTest, ATunnelCutOffWhileComingUpIsTakenDownByTheNextStart) {
    // Forks a child that plays the daemon. The child is killed once the marker shows the start has
    // reached the case's point, so the engine never finishes that start.
    const struct {
        const char* point;
        const char* mode; // how far the stand-in lets the start come
        bool ifaceKnown;
    } cases[] = {
        {"right after the spawn", "no-name", false},
        {"with the interface known", "no-socket", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        fake(c.mode);
        const pid_t daemon = ::fork();
        // In the child, any error is swallowed, and _exit skips atexit handlers and static
        // destructors.
        if (daemon == 0) {
            try {
                engine()->up("work", profileText);
            } catch (...) {
            }
            ::_exit(0);
        }
        ASSERT_GT(daemon, 0);
        const std::string marker = options.runDirectory + "/work.json";
        std::optional<TunnelMarker> recorded;
        // Polls the marker. In the second case, a marker with an empty interface is not yet
        // enough.
        test::eventually([&] {
            if (auto text = platform::readFile(marker))
                if (auto m = TunnelMarker::fromJson(*text); m && (!c.ifaceKnown || !m->iface.empty())) recorded = m;
            return recorded.has_value();
        });
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        ASSERT_TRUE(recorded) << "nothing recorded the tunnel while it came up";
        // A marker written before the start completes is flagged provisional, and reconcile takes
        // such a tunnel down rather than adopting it.
        EXPECT_TRUE(recorded->provisional);
        EXPECT_EQ(recorded->iface, c.ifaceKnown ? "utun7" : "");
        ASSERT_TRUE(inspector.identity(recorded->pid)) << "the stand-in must outlive the killed daemon";

        LogCapture logs;
        network.calls.clear();
        EXPECT_TRUE(engine()->reconcile().empty());
        EXPECT_TRUE(exits(recorded->pid));
        EXPECT_FALSE(platform::fileExists(marker));
        EXPECT_FALSE(logs.containsPart("Adopted"));
        EXPECT_TRUE(
            logs.contains("Took down the incomplete tunnel 'work' (pid " + std::to_string(recorded->pid) + ")"));
        // Then the entries of interfaces that are gone, whatever the markers say.
        const std::vector<std::string> dnsRemoval =
            c.ifaceKnown ? std::vector<std::string>{"remove-dns utun7", "remove-orphaned-dns utun"}
                         : std::vector<std::string>{"remove-orphaned-dns utun"};
        // remove-dns for the tunnel is called only when its interface was recorded.
        EXPECT_EQ(network.calls, dnsRemoval);
    }
}

// Killed between the spawn and the first marker: nothing records the
// process, but its start does.
TEST_F(TunnelEngineTest, AnUnrecordedWireguardGoOfThisRunDirectoryIsTakenDown) {
    fake("no-name");
    const auto startedWith = [&](const std::string& nameFile) {
        platform::SpawnOptions spawn;
        spawn.environment = platform::environmentWith({"WG_PROCESS_FOREGROUND=1", "WG_TUN_NAME_FILE=" + nameFile});
        const pid_t pid = platform::spawnProcess(program, {"utun%d"}, spawn);
        started.push_back(pid);
        return pid;
    };
    const pid_t orphan = startedWith(options.runDirectory + "/.work.name");
    // Another daemon's, and one started without the engine's environment.
    const pid_t elsewhere = startedWith(scratchDir + "/other-run/.work.name");
    const pid_t bystander = platform::spawnProcess(program, {"utun%d"});
    started.push_back(bystander);
    ASSERT_TRUE(inspector.identity(orphan));

    LogCapture logs;
    // Creates the run directory here, since no engine has created it yet.
    fs::create_directories(options.runDirectory);
    EXPECT_TRUE(engine()->reconcile().empty());
    EXPECT_TRUE(exits(orphan));
    EXPECT_TRUE(logs.contains("Took down an unrecorded tunnel process (pid " + std::to_string(orphan) + ")"));
    EXPECT_TRUE(inspector.identity(elsewhere));
    EXPECT_TRUE(inspector.identity(bystander));
}

TEST_F(TunnelEngineTest, ACompletedStartLeavesAFinalMarker) {
    auto e = engine();
    const auto handle = e->up("work", profileText);
    started.push_back(handle.pid);
    const auto marker = e->readMarker("work");
    ASSERT_TRUE(marker);
    // After a completed start the marker is no longer provisional, and it records the interface
    // and pid.
    EXPECT_FALSE(marker->provisional);
    EXPECT_EQ(marker->iface, "utun7");
    EXPECT_EQ(marker->pid, handle.pid);
}

// A tunnel that runs without a marker is lost to the next start, which finds
// its process unrecorded and takes it down: a marker that cannot be written,
// at any of its three writes, fails the start and takes the tunnel down.
TEST_F(TunnelEngineTest, AMarkerThatCannotBeWrittenFailsTheStartAndLeavesNothing) {
    // The network calls made when only the marker's last write fails: the tunnel was fully
    // configured, so its DNS is removed again.
    const std::vector<std::string> configured = {"address utun7 10.0.0.2/32", "up utun7", "route utun7 10.0.0.0/24",
                                                 "dns utun7 10.0.0.1", "remove-dns utun7"};
    const struct {
        const char* what;
        const char* occupyAt; // when the stand-in puts a directory in the marker's place
        bool fullDisk;
        std::string reason;
        std::vector<std::string> networkCalls;
    } cases[] = {
        {"taken by a directory before the start", "", false, "Is a directory", {}},
        {"taken once the interface is known", "name", false, "Is a directory", {}},
        {"taken once the tunnel is configured", "set", false, "Is a directory", configured},
        {"on a full disk", "", true, "No space left on device", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SmallTmpfs disk("64k");
        ASSERT_TRUE(disk.mounted());
        options.runDirectory = disk.path() + "/run";
        fs::create_directories(options.runDirectory);
        const std::string marker = options.runDirectory + "/work.json";
        fake("normal");
        if (*c.occupyAt) {
            ::setenv("FAKE_WIREGUARD_GO_OCCUPY", marker.c_str(), 1);
            ::setenv("FAKE_WIREGUARD_GO_OCCUPY_AT", c.occupyAt, 1);
        } else if (!c.fullDisk) {
            fs::create_directory(marker);
        }
        if (c.fullDisk) ASSERT_NO_FATAL_FAILURE(disk.fill());
        network.calls.clear();
        LogCapture logs;
        auto e = engine();

        EXPECT_EQ(failingUp<TunnelEngineError>(*e), "Could not record the tunnel 'work': " + c.reason);
        EXPECT_TRUE(logs.contains("Could not record the tunnel 'work': " + c.reason));
        EXPECT_FALSE(logs.containsPart("up on"));
        for (pid_t pid : runningFakes()) {
            EXPECT_TRUE(exits(pid));
            started.push_back(pid);
        }
        EXPECT_EQ(network.calls, c.networkCalls);
        EXPECT_FALSE(e->readMarker("work"));
        EXPECT_FALSE(e->runningProcess("work"));
        // Nothing of the start is left in the run directory.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(options.runDirectory)) left.push_back(entry.path().filename());
        // Only the occupying directory remains; on a full disk nothing does.
        EXPECT_EQ(left, c.fullDisk ? std::vector<std::string>{} : std::vector<std::string>{"work.json"});
        // Removes the directory so the next case starts with a free marker path; fake clears the
        // occupy settings.
        fs::remove(marker);
        fake("normal");
    }
}

TEST_F(TunnelEngineTest, AfterShutdownHasBegunNoTunnelStarts) {
    auto e = engine();
    e->beginShutdown();
    // Once beginShutdown has run, up fails with a TunnelEngineError before anything is spawned.
    EXPECT_FALSE(failingUp<TunnelEngineError>(*e).empty());
    EXPECT_TRUE(runningFakes().empty());
    EXPECT_FALSE(e->readMarker("work"));
}

} // namespace

// The installed layout on macOS: the data directory, the socket, and the
// places wireguard-go may be run from, in their order.
TEST(TunnelEngineLayout, MacOS) {
    const platform::InstalledLayout& mac = platform::macInstalledLayout();
    EXPECT_EQ(mac.dataDirectory, "/Library/Application Support/Tessaron");
    EXPECT_EQ(mac.socketPath, "/var/run/tessaron.sock");
    // forDataDirectory derives the run directory and the wireguard-go candidates from the data
    // directory and the system's list.
    const TunnelEngineOptions engine = TunnelEngineOptions::forDataDirectory(mac.dataDirectory, mac.systemWireguardGo);
    EXPECT_EQ(engine.runDirectory, "/Library/Application Support/Tessaron/run");
    // On macOS the UAPI sockets are expected under /var/run/wireguard, not under the data
    // directory.
    EXPECT_EQ(engine.uapi.socketDirectory, "/var/run/wireguard");
    // The copy under the data directory comes first, followed by the system locations in order.
    EXPECT_EQ(engine.wireguardGoCandidates,
              (std::vector<std::string>{"/Library/Application Support/Tessaron/bin/wireguard-go",
                                        "/opt/homebrew/bin/wireguard-go", "/usr/local/bin/wireguard-go"}));
    // The missing-binary error names only the first candidate.
    EXPECT_EQ(TunnelEngineError::wireguardGoMissing(engine.wireguardGoCandidates.front()).describe(),
              "wireguard-go binary not found (expected at /Library/Application Support/Tessaron/bin/wireguard-go)");
}

TEST(TunnelEngineLayout, Linux) {
    const platform::InstalledLayout& lin = platform::linuxInstalledLayout();
    EXPECT_EQ(lin.dataDirectory, "/var/lib/tessaron");
    EXPECT_EQ(lin.socketPath, "/var/run/tessaron.sock");
    const TunnelEngineOptions engine = TunnelEngineOptions::forDataDirectory(lin.dataDirectory, lin.systemWireguardGo);
    EXPECT_EQ(engine.runDirectory, "/var/lib/tessaron/run");
    // On Linux too, the copy under the data directory comes first, then /usr/local/bin, then
    // /usr/bin.
    EXPECT_EQ(engine.wireguardGoCandidates,
              (std::vector<std::string>{"/var/lib/tessaron/bin/wireguard-go", "/usr/local/bin/wireguard-go",
                                        "/usr/bin/wireguard-go"}));
}
