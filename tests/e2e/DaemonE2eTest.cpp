// tessarond as a process in the client namespace, with the test management
// server reachable there and the gateway's "/health" served on the gateway's
// tunnel address, so that only a working tunnel can pass the probe. Real
// wireguard-go on both ends; commands over the real socket from several
// accounts.
#include "DaemonProcess.h"
#include "NetnsHarness.h"
#include "TemporaryAccount.h"
#include "TestManagementServer.h"

#include "ipc/IpcMessages.h"
#include "platform/AtomicFile.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/TunnelMarker.h"

#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

using namespace tessaron;
using namespace tessaron::integration;
using harness::NetnsHarness;
using nlohmann::json;
namespace ts = tessaron::testserver;

namespace {

constexpr const char* profileName = "work";

PipeCommand command(CommandType type, std::optional<std::string> profile = std::nullopt) {
    PipeCommand c;
    c.command = type;
    c.profileName = std::move(profile);
    return c;
}

class DaemonE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::runningAsRoot()) GTEST_SKIP() << "e2e tunnel tests need root (network namespaces, tun devices)";
        net = std::make_unique<NetnsHarness>();
        ts::ServerOptions serverOptions;
        serverOptions.gatewayHost = NetnsHarness::gatewayTunnelAddress;
        serverOptions.gatewayNetworkNamespace = net->gatewayNamespace();
        {
            // The API and the echo listen on the client namespace's loopback.
            NetnsHarness::InClient inClient(*net);
            server = std::make_unique<ts::TestManagementServer>(serverOptions);
        }
        server->setStatusReply({{"IsActive", true},
                                {"ServerProfileName", profileName},
                                {"ServerVpnIp", NetnsHarness::gatewayTunnelAddress},
                                {"ServerHealthUrl", "https://" + std::string(NetnsHarness::gatewayTunnelAddress) + ":" +
                                                        std::to_string(server->gatewayPort()) + "/health"}});
        dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server->baseUrl() + R"(","ApiKey":"key-e2e"}})");
        // Waits five times shorter: the gateway is probed for 3 s.
        dir.writeOverrides(R"("CaFile":")" + server->caFile() + R"(","EchoUrl":")" + server->echoUrl() +
                           R"(","TimingDivisor":5,"WireGuardGoCandidates":["/usr/bin/wireguard-go"],)"
                           R"("RouteProbeTarget":")" +
                           NetnsHarness::remoteEndpoint + R"(")");
    }

    void TearDown() override {
        daemon.reset();
        // A tunnel a failed test left behind goes with its process; after a
        // SIGKILL of the daemon its wireguard-go became our child.
        for (const auto& marker : markers()) {
            if (marker.pid > 1 && ::waitpid(marker.pid, nullptr, WNOHANG) == 0) {
                ::kill(marker.pid, SIGKILL);
                ::waitpid(marker.pid, nullptr, 0);
            }
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        server.reset();
        net.reset();
    }

    void startDaemon() {
        daemon = std::make_unique<DaemonProcess>(dir, std::nullopt, std::nullopt,
                                                 std::vector<std::string>{TESSARON_NETNS_EXEC, "--same-mounts",
                                                                          net->clientNamespace()});
        ASSERT_TRUE(eventually([&] { return daemon->errorOutput().find("Tessaron daemon started") != std::string::npos; }))
            << daemon->errorOutput();
        // The first heartbeat tells the daemon it is active.
        ASSERT_TRUE(eventually([&] { return status().registrationIsActive == std::optional<bool>(true); }))
            << daemon->errorOutput();
    }

    PipeResponse asRoot(const PipeCommand& c) const {
        const auto reply = RawClient(dir.socketPath()).request(c);
        return reply.value_or(PipeResponse::fail("no reply"));
    }
    PipeResponse as(uid_t uid, gid_t gid, const PipeCommand& c) const {
        return requestAs(uid, gid, dir.socketPath(), c).value_or(PipeResponse::fail("no reply"));
    }
    TunnelStatus status() const {
        const PipeResponse reply = asRoot(command(CommandType::status));
        return reply.success && reply.dataJson ? TunnelStatus::fromJson(*reply.dataJson) : TunnelStatus{};
    }

    void uploadAndConnect() {
        PipeCommand upload = command(CommandType::uploadConfig, profileName);
        upload.configContent = net->clientProfile("10.77.0.0/24");
        ASSERT_EQ(asRoot(upload), PipeResponse::ok());
        ASSERT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
    }

    std::vector<TunnelMarker> markers() const {
        std::vector<TunnelMarker> out;
        std::error_code ignored;
        for (const auto& e : std::filesystem::directory_iterator(dir.dataDirectory() + "/run", ignored)) {
            if (e.path().extension() != ".json") continue;
            if (auto text = platform::readFile(e.path()))
                if (auto marker = TunnelMarker::fromJson(*text)) out.push_back(*marker);
        }
        return out;
    }

    bool verified() const {
        const TunnelStatus s = status();
        return s.connectedTunnels.size() == 1 && s.connectedTunnels[0].isVerified;
    }
    size_t gatewayProbes() const {
        size_t n = 0;
        for (const auto& r : server->requestsTo("/health")) n += r.listener == "gateway";
        return n;
    }

    bool interfaceExists(const std::string& iface) const {
        NetnsHarness::InClient inClient(*net);
        return ::if_nametoindex(iface.c_str()) != 0;
    }
    bool pingThroughTunnel() const {
        NetnsHarness::InClient inClient(*net);
        return eventually([] {
            return harness::run("/usr/bin/ping", {"-c", "1", "-W", "1", NetnsHarness::gatewayTunnelAddress}).status ==
                   0;
        });
    }
    // Ended, whether or not its parent has reaped it yet.
    static bool processGone(pid_t pid) {
        return eventually([pid] {
            ::waitpid(pid, nullptr, WNOHANG); // ours after a SIGKILL of the daemon
            return !platform::LinuxTunnelProcessInspector().identity(pid);
        });
    }

    std::unique_ptr<NetnsHarness> net;
    std::unique_ptr<ts::TestManagementServer> server;
    DaemonDirectory dir;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonE2e, UploadConnectVerifyThroughTheGatewayPingAndDisconnect) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    TemporaryAccount other("tse2e" + std::to_string(::getpid() % 100000));
    ASSERT_NO_FATAL_FAILURE(uploadAndConnect());

    // Verified through the gateway: its health endpoint is reachable only
    // through the tunnel.
    ASSERT_TRUE(eventually([&] { return verified(); })) << daemon->errorOutput();
    EXPECT_GE(gatewayProbes(), 1u);
    const TunnelStatus s = status();
    EXPECT_TRUE(s.isConnected);
    EXPECT_EQ(s.tunnelName, profileName);
    EXPECT_EQ(s.connectedUser, "root");
    EXPECT_TRUE(pingThroughTunnel());

    const auto marker = markers();
    ASSERT_EQ(marker.size(), 1u);
    const std::string iface = marker[0].iface;
    const pid_t pid = marker[0].pid;
    EXPECT_TRUE(interfaceExists(iface));

    // Other accounts may neither take it down nor delete it with its tunnel.
    std::vector<std::pair<uid_t, gid_t>> others = {{65534, 65534}};
    if (other.created()) others.push_back({other.uid(), other.gid()});
    for (const auto& [uid, gid] : others) {
        SCOPED_TRACE(uid);
        const PipeResponse refused = PipeResponse::fail("Not authorized to disconnect another user's tunnel.");
        EXPECT_EQ(as(uid, gid, command(CommandType::disconnect, profileName)), refused);
        EXPECT_EQ(as(uid, gid, command(CommandType::disconnect)), refused);
        EXPECT_EQ(as(uid, gid, command(CommandType::deleteProfile, profileName)),
                  PipeResponse::fail("Profile 'work' not found."));
    }
    EXPECT_TRUE(other.created()) << "the second test account could not be made; only nobody was tried";
    EXPECT_TRUE(status().isConnected);
    EXPECT_TRUE(pingThroughTunnel());

    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
    EXPECT_FALSE(status().isConnected);
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(eventually([&] { return !interfaceExists(iface); }));
    EXPECT_TRUE(markers().empty());
    // The server heard of both.
    ASSERT_TRUE(eventually([&] { return server->requestsTo("/api/clients/event").size() == 2; }));
    EXPECT_EQ(json::parse(server->requestsTo("/api/clients/event")[0].body)["EventType"], "Connect");
    EXPECT_EQ(json::parse(server->requestsTo("/api/clients/event")[1].body)["EventType"], "Disconnect");
}

TEST_F(DaemonE2e, WithTheGatewaySwitchedOffTheHandshakeVerifies) {
    server->scriptGateway(ts::Behaviour::reset());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(uploadAndConnect());
    // After the probe window the handshake (keepalive every second) decides.
    ASSERT_TRUE(eventually([&] { return verified(); })) << daemon->errorOutput();
    EXPECT_GE(gatewayProbes(), 1u);
    EXPECT_TRUE(pingThroughTunnel());
    EXPECT_EQ(asRoot(command(CommandType::disconnect)), PipeResponse::ok());
}

// Two accounts with a profile of the same name: the tunnel of that name
// routes the account's profile that brought it up, so the other account's
// connect is refused rather than answered with someone else's routes, and
// only its owner takes it down.
TEST_F(DaemonE2e, ATunnelNameBelongsToTheAccountWhoseProfileItRuns) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    PipeCommand upload = command(CommandType::uploadConfig, profileName);
    upload.configContent = net->clientProfile("10.77.0.0/24");
    ASSERT_EQ(as(65534, 65534, upload), PipeResponse::ok());
    ASSERT_EQ(asRoot(upload), PipeResponse::ok());
    ASSERT_EQ(as(65534, 65534, command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();

    EXPECT_EQ(asRoot(command(CommandType::connect, profileName)),
              PipeResponse::fail("A tunnel named 'work' is already up for another account."));
    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)),
              PipeResponse::fail("Not authorized to disconnect another user's tunnel."));
    EXPECT_EQ(asRoot(command(CommandType::disconnect)),
              PipeResponse::fail("Not authorized to disconnect another user's tunnel."));
    const TunnelStatus s = status();
    ASSERT_EQ(s.connectedTunnels.size(), 1u);
    EXPECT_EQ(s.connectedTunnels[0].connectedUser, "nobody");
    EXPECT_EQ(markers().at(0).owner, "nobody");

    EXPECT_EQ(as(65534, 65534, command(CommandType::disconnect, profileName)), PipeResponse::ok());
    EXPECT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
    EXPECT_EQ(status().connectedTunnels.at(0).connectedUser, "root");
    EXPECT_EQ(asRoot(command(CommandType::disconnect)), PipeResponse::ok());
}

// A restarted daemon adopts the tunnel a killed one left running and gives
// it back to the account its marker names; a marker of an earlier version,
// which names none, makes the tunnel nobody's in particular.
TEST_F(DaemonE2e, KilledDaemonsTunnelIsAdoptedAndCanBeTakenDown) {
    struct Case {
        const char* name;
        bool ownerInMarker;
        std::string adoptedOwner;
        PipeResponse nobodysDisconnect;
    } cases[] = {
        {"owner recorded", true, "root", PipeResponse::fail("Not authorized to disconnect another user's tunnel.")},
        {"marker of an earlier version", false, "Unknown", PipeResponse::ok()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(uploadAndConnect());
        ASSERT_TRUE(eventually([&] { return verified(); }));
        auto marker = markers();
        ASSERT_EQ(marker.size(), 1u);
        EXPECT_EQ(marker[0].owner, "root");

        // A marker of a tunnel whose process has ended.
        const pid_t ended = ::fork();
        if (ended == 0) ::_exit(0);
        ::waitpid(ended, nullptr, 0);
        TunnelMarker dead = marker[0];
        dead.profile = "gone";
        dead.pid = ended;
        platform::writeFileAtomic(dir.dataDirectory() + "/run/gone.json", dead.toJson(), 0600);

        daemon->signal(SIGKILL);
        EXPECT_FALSE(daemon->waitForExit().exited);
        EXPECT_EQ(::kill(marker[0].pid, 0), 0) << "the tunnel must outlive the daemon";
        if (!c.ownerInMarker) {
            TunnelMarker earlier = marker[0];
            earlier.owner.reset();
            platform::writeFileAtomic(dir.dataDirectory() + "/run/" + profileName + ".json", earlier.toJson(), 0600);
        }

        ASSERT_NO_FATAL_FAILURE(startDaemon());
        EXPECT_TRUE(daemon->hasLine("[tessarond] Adopted already-active tunnel 'work' on " + marker[0].iface +
                                    " (pid " + std::to_string(marker[0].pid) + ")"))
            << daemon->errorOutput();
        const TunnelStatus s = status();
        ASSERT_EQ(s.connectedTunnels.size(), 1u);
        EXPECT_EQ(s.connectedTunnels[0].name, profileName);
        EXPECT_EQ(s.connectedTunnels[0].connectedUser, c.adoptedOwner);
        EXPECT_FALSE(s.connectedTunnels[0].isVerified);
        EXPECT_FALSE(platform::fileExists(dir.dataDirectory() + "/run/gone.json"));
        EXPECT_TRUE(pingThroughTunnel());

        if (!c.nobodysDisconnect.success)
            EXPECT_EQ(as(65534, 65534, command(CommandType::disconnect)), c.nobodysDisconnect) << "without a name";
        EXPECT_EQ(as(65534, 65534, command(CommandType::disconnect, profileName)), c.nobodysDisconnect);
        if (!c.nobodysDisconnect.success) {
            EXPECT_TRUE(status().isConnected);
            EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
        }
        EXPECT_FALSE(status().isConnected);
        EXPECT_TRUE(processGone(marker[0].pid));
        EXPECT_TRUE(eventually([&] { return !interfaceExists(marker[0].iface); }));
        EXPECT_TRUE(markers().empty());
        daemon->signal(SIGTERM);
        EXPECT_TRUE(daemon->waitForExit().exited);
    }
}

// A changed network path makes the daemon look again: outside every trusted
// network the auto-connect policy brings its profile up under its own label;
// once the client's own network counts as trusted, it takes it down again.
TEST_F(DaemonE2e, NetworkChangesDriveTheAutoConnectPolicy) {
    const auto replyTrusting = [&](const std::string& subnet, bool carryProfile) {
        json reply = {{"IsActive", true},
                      {"ServerProfileName", profileName},
                      {"ServerVpnIp", NetnsHarness::gatewayTunnelAddress},
                      {"ServerHealthUrl", "https://" + std::string(NetnsHarness::gatewayTunnelAddress) + ":" +
                                              std::to_string(server->gatewayPort()) + "/health"},
                      {"AutoConnectEnabled", true},
                      {"AutoConnectProfileName", profileName},
                      {"TrustedNetworks", json::array({{{"Subnet", subnet}}})}};
        if (carryProfile)
            reply["PendingForeignConfigs"] =
                json::array({{{"FileName", profileName}, {"Content", net->clientProfile("10.77.0.0/24")}}});
        return reply;
    };
    // A link that comes and goes in the daemon's namespace.
    const auto flap = [&] {
        harness::run("/usr/sbin/ip", {"-n", net->clientNamespace(), "link", "add", "tsflap0", "type", "veth", "peer",
                                      "name", "tsflap1"});
        harness::run("/usr/sbin/ip", {"-n", net->clientNamespace(), "link", "del", "tsflap0"});
    };

    server->setStatusReply(replyTrusting("192.168.77.0/24", true));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(eventually([&] { return daemon->hasLine("[tessarond] Staged foreign config: work"); }))
        << daemon->errorOutput();
    server->setStatusReply(replyTrusting("192.168.77.0/24", false));
    EXPECT_FALSE(status().isConnected);
    EXPECT_TRUE(daemon->hasLine("[tessarond] PowerMonitor: registered for sleep/wake"));

    flap();
    ASSERT_TRUE(eventually([&] {
        return daemon->hasLine("[tessarond] Auto-connect: outside trusted network, connecting");
    })) << daemon->errorOutput();
    ASSERT_TRUE(eventually([&] { return status().isConnected; })) << daemon->errorOutput();
    EXPECT_EQ(status().connectedUser, "AutoConnect");
    EXPECT_TRUE(pingThroughTunnel());

    server->setStatusReply(replyTrusting("10.99.0.0/24", false));
    ASSERT_TRUE(asRoot(command(CommandType::syncStatus)).success);
    // The policy acts at most once a minute (scaled down here); a path
    // update that comes too early only looks, so the link flaps until then,
    // with a quiet spell after each flap for the updates' debounce.
    for (int i = 0; i < 30 && status().isConnected; ++i) {
        flap();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    EXPECT_FALSE(status().isConnected) << daemon->errorOutput();
    EXPECT_TRUE(daemon->hasLine("[tessarond] Auto-connect: inside trusted network, disconnecting"));
    EXPECT_TRUE(markers().empty());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (harness::runningAsRoot()) {
        // One /run/wireguard for this process and every daemon it starts, so
        // that a restarted daemon finds its tunnels' control sockets.
        harness::isolateControlSockets();
        // A killed daemon's wireguard-go becomes ours to reap.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    return RUN_ALL_TESTS();
}
