// tessarond as a process in the client namespace, with the test management
// server reachable there and the gateway's "/health" served on the gateway's
// tunnel address, so that only a working tunnel can pass the probe. Real
// wireguard-go on both ends; commands over the real socket from several
// accounts.
#include "DaemonProcess.h"
#include "ScriptedNameServer.h"
#include "NetnsHarness.h"
#include "ScratchResolver.h"
#include "TemporaryAccount.h"
#include "TestManagementServer.h"
#include "unit/tunnel/StoreTestSupport.h"

#include "ipc/IpcMessages.h"
#include "platform/AtomicFile.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/TunnelMarker.h"

#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

using namespace tessaron;
using namespace tessaron::integration;
using harness::NetnsHarness;
using nlohmann::json;
namespace ts = tessaron::testserver;

namespace {

// Every daemon these tests start works on scratch resolver files.
test::ScratchResolver resolver;

constexpr const char* profileName = "work";

PipeCommand command(CommandType type, std::optional<std::string> profile = std::nullopt) {
    PipeCommand c;
    c.command = type;
    c.profileName = std::move(profile);
    return c;
}

// The live wireguard-go processes whose parent is parent.
std::vector<pid_t> wireguardGoChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    platform::LinuxTunnelProcessInspector inspector;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto id = inspector.identity(pid);
        if (!id || id->executable != "/usr/bin/wireguard-go") continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
    }
    return out;
}

class DaemonE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::runningAsRoot()) GTEST_SKIP() << "e2e tunnel tests need root (network namespaces, tun devices)";
        setUpNetwork({});
    }

    // The namespaces, the test server in the client's and the daemon's
    // settings; again for a test that needs another shape of network.
    void setUpNetwork(harness::NetnsOptions shape) {
        server.reset();
        net.reset();
        net = std::make_unique<NetnsHarness>(shape);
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
        settings = R"({"Tessaron":{"BackendUrl":")" + server->baseUrl() + R"(","ApiKey":"key-e2e"}})";
        dir.writeSettings(settings);
        writeOverrides(server->echoUrl());
    }

    void writeOverrides(const std::string& echoUrl) {
        // Waits five times shorter: the gateway is probed for 3 s.
        dir.writeOverrides(R"("CaFile":")" + server->caFile() + R"(","EchoUrl":")" + echoUrl +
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
        // One that nothing recorded (a daemon killed before it could) is ours
        // as well.
        for (const pid_t pid : wireguardGoChildrenOf(::getpid())) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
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
            if (e.path().extension() != ".json" || !e.is_regular_file()) continue;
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
    std::string settings;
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

// A device and its interface as a comparison with wg-quick sees them: the
// device dump without the listen port (chosen at random) and the counters,
// the interface's own addresses and the routes through it.
struct DeviceView {
    std::string device, addresses, routes;
    bool operator==(const DeviceView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceView& v) {
    return out << "device:\n" << v.device << "addresses:\n" << v.addresses << "routes:\n" << v.routes;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Run in the namespace that holds iface.
DeviceView viewOf(const std::string& iface) {
    DeviceView view;
    std::istringstream dump(harness::run("/usr/bin/wg", {"show", iface, "dump"}).output);
    std::string line;
    for (bool first = true; std::getline(dump, line); first = false) {
        const auto w = wordsOf(line);
        // The interface: private key, public key, listen port, fwmark. A
        // peer: public key, preshared key, endpoint, allowed IPs, latest
        // handshake, received, sent, keepalive.
        if (first && w.size() == 4)
            view.device += w[0] + " " + w[1] + " " + w[3] + "\n";
        else if (w.size() == 8)
            view.device += w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[7] + "\n";
        else
            view.device += "unexpected: " + line + "\n";
    }
    std::istringstream addresses(harness::run("/usr/sbin/ip", {"-o", "address", "show", "dev", iface}).output);
    while (std::getline(addresses, line)) {
        const auto w = wordsOf(line);
        if (w.size() > 3 && !w[3].starts_with("fe80:")) view.addresses += w[2] + " " + w[3] + "\n";
    }
    for (const char* family : {"-4", "-6"}) {
        std::istringstream routes(harness::run("/usr/sbin/ip", {family, "route", "show", "dev", iface}).output);
        while (std::getline(routes, line))
            if (!line.starts_with("fe80:")) view.routes += line + "\n";
    }
    return view;
}

std::string withCrLf(std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
}

// Profiles as Windows saves them and allowed IPs written as bare hosts come
// up as WireGuard's own tools bring them up.
TEST_F(DaemonE2e, ProfilesComeUpAsWgQuickBringsThemUp) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const struct {
        const char* name;
        std::string profile;
    } cases[] = {
        {"CR LF line ends", withCrLf(net->clientProfile("10.77.0.0/24"))},
        {"allowed IPs without prefix", net->clientProfile("10.77.0.1, fd00:77::1")},
        {"both", withCrLf(net->clientProfile("10.77.0.1, 10.77.0.0/25, fd00:77::1"))},
    };
    const test::TempDirectory temp("wgquick");
    const std::string conf = temp.path() + "/tq0.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeCommand upload = command(CommandType::uploadConfig, profileName);
        upload.configContent = c.profile;
        const PipeResponse uploaded = asRoot(upload);
        ASSERT_TRUE(uploaded.success) << uploaded.error.value_or("");
        const PipeResponse connected = asRoot(command(CommandType::connect, profileName));
        ASSERT_TRUE(connected.success) << connected.error.value_or("") << daemon->errorOutput();
        const auto marker = markers();
        ASSERT_EQ(marker.size(), 1u);
        EXPECT_TRUE(pingThroughTunnel());
        DeviceView ours;
        {
            NetnsHarness::InClient inClient(*net);
            ours = viewOf(marker[0].iface);
        }
        EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
        ASSERT_TRUE(eventually([&] { return !interfaceExists(marker[0].iface); }));

        platform::writeFileAtomic(conf, c.profile, 0600);
        DeviceView theirs;
        {
            NetnsHarness::InClient inClient(*net);
            const auto up = harness::run("/usr/bin/wg-quick", {"up", conf});
            EXPECT_EQ(up.status, 0);
            theirs = viewOf("tq0");
            // The interface goes, and its wireguard-go with it.
            harness::run("/usr/bin/wg-quick", {"down", conf});
        }
        ASSERT_TRUE(eventually([&] { return !interfaceExists("tq0"); }));
        EXPECT_FALSE(ours.device.empty());
        EXPECT_EQ(ours, theirs);
    }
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

// Two real accounts over the real socket, and what a check of one account's
// connect may read of the other's store.
struct Account {
    const char* name;
    uid_t uid;
    gid_t gid;
};
constexpr Account rootAccount{"root", 0, 0};
constexpr Account nobodyAccount{"nobody", 65534, 65534};

PipeCommand uploadCommand(const std::string& profile, const std::string& content) {
    PipeCommand upload = command(CommandType::uploadConfig, profile);
    upload.configContent = content;
    return upload;
}

std::string overlapText(const std::string& profile, const std::string& running) {
    return "AllowedIPs in '" + profile + "' overlap with the active tunnel '" + running + "'. Disconnect '" + running +
           "' first.";
}

// One account's tunnel "corp" runs; the other account stores a profile of the
// same name that routes something else. The other's connects are checked
// against what "corp" runs, whichever user directory the store lists first:
// each account takes each part once, so one of the two rounds has the decoy
// listed first.
TEST_F(DaemonE2e, AnotherAccountsProfileOfARunningTunnelsNameChangesNoCheck) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const auto send = [&](const Account& a, const PipeCommand& c) { return as(a.uid, a.gid, c); };
    const auto routeTo = [&](const char* address) {
        NetnsHarness::InClient inClient(*net);
        return harness::run("/usr/sbin/ip", {"-4", "route", "get", address}).output;
    };
    for (const auto& [owner, other] : {std::pair{rootAccount, nobodyAccount}, std::pair{nobodyAccount, rootAccount}}) {
        SCOPED_TRACE(std::string(owner.name) + "'s tunnel, " + other.name + "'s decoy");
        ASSERT_EQ(send(owner, uploadCommand("corp", net->clientProfile("10.77.0.0/24"))), PipeResponse::ok());
        ASSERT_EQ(send(owner, command(CommandType::connect, "corp")), PipeResponse::ok()) << daemon->errorOutput();
        const std::string corpInterface = markers().at(0).iface;

        ASSERT_EQ(send(other, uploadCommand("corp", net->clientProfile("10.44.0.0/24"))), PipeResponse::ok());
        ASSERT_EQ(send(other, uploadCommand("lab", net->clientProfile("10.77.0.0/25"))), PipeResponse::ok());
        EXPECT_EQ(send(other, command(CommandType::connect, "lab")), PipeResponse::fail(overlapText("lab", "corp")));
        EXPECT_NE(routeTo("10.77.0.1").find(" dev " + corpInterface + " "), std::string::npos) << routeTo("10.77.0.1");

        // A decoy that routes everything blocks nothing that "corp" does not.
        ASSERT_EQ(send(other, uploadCommand("corp", net->clientProfile("0.0.0.0/0"))), PipeResponse::ok());
        ASSERT_EQ(send(other, uploadCommand("apart", net->clientProfile("10.66.0.0/24"))), PipeResponse::ok());
        EXPECT_EQ(send(other, command(CommandType::connect, "apart")), PipeResponse::ok()) << daemon->errorOutput();

        for (const char* name : {"lab", "apart"}) send(other, command(CommandType::disconnect, name));
        EXPECT_EQ(send(owner, command(CommandType::disconnect, "corp")), PipeResponse::ok());
        for (const char* name : {"corp", "lab", "apart"}) send(other, command(CommandType::deleteProfile, name));
        EXPECT_EQ(send(owner, command(CommandType::deleteProfile, "corp")), PipeResponse::ok());
        EXPECT_TRUE(eventually([&] { return markers().empty(); }));
    }
}

// A restarted daemon checks against what an adopted tunnel runs: its marker
// carries the routes, even when the owner's stored profile has changed
// since. A marker of an earlier version carries none: then the owner's own
// profile stands for them, never another account's of the same name, and
// only a tunnel of no account is looked up by name.
TEST_F(DaemonE2e, AnAdoptedTunnelIsCheckedAgainstWhatItRuns) {
    struct Case {
        const char* name;
        Account owner, other;
        bool routesInMarker, ownerInMarker;
        std::optional<std::string> ownersLaterUpload; // the owner's "corp" once the tunnel runs
        std::optional<std::string> othersDecoy;       // the other account's "corp"
    } cases[] = {
        {"routes in the marker, the owner's profile changed", rootAccount, nobodyAccount, true, true, "10.44.0.0/24",
         std::nullopt},
        {"marker of an earlier version, a decoy", rootAccount, nobodyAccount, false, true, std::nullopt,
         "10.44.0.0/24"},
        {"marker of an earlier version, a decoy the other way round", nobodyAccount, rootAccount, false, true,
         std::nullopt, "10.44.0.0/24"},
        {"marker naming neither", rootAccount, nobodyAccount, false, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto send = [&](const Account& a, const PipeCommand& cmd) { return as(a.uid, a.gid, cmd); };
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_EQ(send(c.owner, uploadCommand("corp", net->clientProfile("10.77.0.0/24"))), PipeResponse::ok());
        ASSERT_EQ(send(c.owner, command(CommandType::connect, "corp")), PipeResponse::ok()) << daemon->errorOutput();
        if (c.ownersLaterUpload)
            ASSERT_EQ(send(c.owner, uploadCommand("corp", net->clientProfile(*c.ownersLaterUpload))),
                      PipeResponse::ok());
        if (c.othersDecoy)
            ASSERT_EQ(send(c.other, uploadCommand("corp", net->clientProfile(*c.othersDecoy))), PipeResponse::ok());
        ASSERT_EQ(send(c.other, uploadCommand("lab", net->clientProfile("10.77.0.0/25"))), PipeResponse::ok());

        daemon->signal(SIGKILL);
        EXPECT_FALSE(daemon->waitForExit().exited);
        const std::string markerFile = dir.dataDirectory() + "/run/corp.json";
        json marker = json::parse(platform::readFile(markerFile).value_or("{}"));
        EXPECT_EQ(marker.value("routes", json()),
                  (json{{"allowedIps", {"10.77.0.0/24"}}, {"addresses", {"10.77.0.2/32"}}}));
        if (!c.routesInMarker) marker.erase("routes");
        if (!c.ownerInMarker) marker.erase("owner");
        platform::writeFileAtomic(markerFile, marker.dump(), 0600);
        const pid_t tunnel = marker.value("pid", 0);

        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(status().isConnected) << daemon->errorOutput();
        EXPECT_EQ(send(c.other, command(CommandType::connect, "lab")), PipeResponse::fail(overlapText("lab", "corp")));
        EXPECT_EQ(status().connectedTunnels.size(), 1u);

        send(c.other, command(CommandType::disconnect, "lab"));
        EXPECT_EQ(send(c.owner, command(CommandType::disconnect, "corp")), PipeResponse::ok());
        EXPECT_TRUE(processGone(tunnel));
        for (const Account& a : {c.owner, c.other})
            for (const char* name : {"corp", "lab"}) send(a, command(CommandType::deleteProfile, name));
        daemon->signal(SIGTERM);
        EXPECT_TRUE(daemon->waitForExit().exited);
    }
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

TEST_F(DaemonE2e, SigtermWithATunnelUpLeavesItRunningForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(uploadAndConnect());
    ASSERT_TRUE(eventually([&] { return verified(); })) << daemon->errorOutput();
    const auto marker = markers();
    ASSERT_EQ(marker.size(), 1u);

    daemon->signal(SIGTERM);
    const Exit exit = daemon->waitForExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(daemon->hasLine("[tessarond] Daemon stopped"));
    EXPECT_FALSE(daemon->hasLine("[tessarond] Tunnel 'work' down")) << daemon->errorOutput();
    EXPECT_TRUE(platform::LinuxTunnelProcessInspector().identity(marker[0].pid));
    EXPECT_TRUE(pingThroughTunnel());

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(daemon->hasLine("[tessarond] Adopted already-active tunnel 'work' on " + marker[0].iface + " (pid " +
                                std::to_string(marker[0].pid) + ")"))
        << daemon->errorOutput();
    EXPECT_TRUE(status().isConnected);
    EXPECT_TRUE(pingThroughTunnel());
    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
    EXPECT_TRUE(processGone(marker[0].pid));
}

// The daemon killed, or stopped, at points of a connect: the next start
// either adopts a working tunnel or leaves no wireguard-go, tunnel interface
// or route through one behind.
TEST_F(DaemonE2e, KilledDuringAConnectTheNextStartAdoptsOrLeavesNothing) {
    PipeCommand upload = command(CommandType::uploadConfig, profileName);
    upload.configContent = net->clientProfile("10.77.0.0/24");
    const auto wireguardGoOf = [](pid_t parent) -> pid_t {
        const std::vector<pid_t> children = wireguardGoChildrenOf(parent);
        return children.empty() ? -1 : children.front();
    };
    const auto tunnelInterfaces = [&] {
        NetnsHarness::InClient inClient(*net);
        return harness::run("/usr/sbin/ip", {"-o", "link", "show"}).output;
    };
    const auto tunnelRoutes = [&] {
        NetnsHarness::InClient inClient(*net);
        return harness::run("/usr/sbin/ip", {"route", "show", "table", "all"}).output;
    };
    const struct {
        const char* point;
        std::function<bool(pid_t daemonPid)> reached;
    } points[] = {
        {"right after the spawn", [&](pid_t d) { return wireguardGoOf(d) > 0; }},
        {"with the interface up", [&](pid_t) { return tunnelInterfaces().find("utun") != std::string::npos; }},
        {"with a route through it",
         [&](pid_t) { return tunnelRoutes().find("10.77.0.0/24 dev utun") != std::string::npos; }},
    };
    for (const int sig : {SIGKILL, SIGTERM})
    for (const auto& p : points) {
        SCOPED_TRACE(p.point);
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_EQ(asRoot(upload), PipeResponse::ok());
        const pid_t daemonPid = daemon->pid();
        std::thread connecting([&] { asRoot(command(CommandType::connect, profileName)); });
        bool reached = false;
        for (int i = 0; i < 20000 && !reached; ++i) {
            reached = p.reached(daemonPid);
            if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const pid_t tunnel = wireguardGoOf(daemonPid);
        daemon->signal(sig);
        const Exit exit = daemon->waitForExit();
        // Shutdown is not held up by the start under way.
        if (sig == SIGTERM) EXPECT_TRUE(exit.exited && exit.status == 0) << daemon->errorOutput();
        connecting.join();
        ASSERT_TRUE(reached) << daemon->errorOutput();
        ASSERT_GT(tunnel, 0);

        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const TunnelStatus s = status();
        if (s.isConnected) {
            // Adopted: whole and working.
            EXPECT_TRUE(daemon->hasLine("[tessarond] Adopted already-active tunnel 'work' on " +
                                        markers().at(0).iface + " (pid " + std::to_string(tunnel) + ")"))
                << daemon->errorOutput();
            EXPECT_TRUE(pingThroughTunnel());
            EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
        } else {
            // Taken down by the start, through its provisional marker or its
            // start environment.
            EXPECT_TRUE(daemon->hasLine("[tessarond] Took down the incomplete tunnel 'work' (pid " +
                                        std::to_string(tunnel) + ")") ||
                        daemon->hasLine("[tessarond] Took down an unrecorded tunnel process (pid " +
                                        std::to_string(tunnel) + ")"))
                << daemon->errorOutput();
            EXPECT_TRUE(markers().empty());
        }
        std::cout << (sig == SIGKILL ? "SIGKILL " : "SIGTERM ") << p.point << ": "
                  << (s.isConnected ? "adopted" : "taken down") << std::endl;
        EXPECT_TRUE(processGone(tunnel)) << daemon->errorOutput();
        EXPECT_TRUE(eventually([&] { return tunnelInterfaces().find("utun") == std::string::npos; }))
            << tunnelInterfaces();
        EXPECT_EQ(tunnelRoutes().find("utun"), std::string::npos) << tunnelRoutes();
        EXPECT_TRUE(eventually([&] { return !status().isConnected; }));

        // And a connect works afresh.
        ASSERT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
        EXPECT_TRUE(pingThroughTunnel());
        EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
        daemon->signal(SIGTERM);
        daemon->waitForExit();
    }
}

// A tunnel that runs unrecorded is taken down by the next start as a process
// nobody knows: a connect whose marker cannot be written fails, and leaves no
// wireguard-go, tunnel interface or route through one behind.
TEST_F(DaemonE2e, ATunnelThatCannotBeRecordedFailsTheConnectAndLeavesNothing) {
    // The data directory on a disk of its own, to fill.
    test::SmallTmpfs disk("512k", dir.dataDirectory());
    ASSERT_TRUE(disk.mounted());
    dir.writeSettings(settings);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    PipeCommand upload = command(CommandType::uploadConfig, profileName);
    upload.configContent = net->clientProfile("10.77.0.0/24");
    ASSERT_EQ(asRoot(upload), PipeResponse::ok());

    const std::string marker = dir.dataDirectory() + "/run/" + profileName + ".json";
    const auto inClient = [&](const std::vector<std::string>& args) {
        NetnsHarness::InClient in(*net);
        return harness::run("/usr/sbin/ip", args).output;
    };
    const struct {
        const char* what;
        std::function<void()> block, unblock;
        std::string reason;
    } cases[] = {
        {"its marker's place taken by a directory", [&] { std::filesystem::create_directories(marker); },
         [&] { std::filesystem::remove(marker); }, "Is a directory"},
        {"the data directory's disk full", [&] { ASSERT_NO_FATAL_FAILURE(disk.fill()); }, [&] { disk.drain(); },
         "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.block();
        const std::string text = "Could not record the tunnel 'work': " + c.reason;
        EXPECT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::fail(text));
        EXPECT_TRUE(daemon->hasLine("[tessarond] ERROR " + text)) << daemon->errorOutput();
        EXPECT_FALSE(status().isConnected);
        EXPECT_TRUE(eventually([&] { return wireguardGoChildrenOf(daemon->pid()).empty(); }));
        EXPECT_TRUE(eventually([&] { return inClient({"-o", "link", "show"}).find("utun") == std::string::npos; }))
            << inClient({"-o", "link", "show"});
        EXPECT_EQ(inClient({"route", "show", "table", "all"}).find("utun"), std::string::npos);
        EXPECT_TRUE(markers().empty());

        // Once the marker can be written, the same connect works.
        c.unblock();
        ASSERT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
        EXPECT_EQ(markers().size(), 1u);
        EXPECT_TRUE(pingThroughTunnel());
        EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
    }
    daemon->signal(SIGTERM);
    EXPECT_TRUE(daemon->waitForExit().exited);
}

// A peer named by a host whose name server never answers: the connect fails
// within the lookup's deadline naming the host, nothing of the tunnel is left,
// and another account's status is answered as ever meanwhile. The daemon's
// resolver, in this test's own mount namespace, asks an address the gateway
// drops without a word.
TEST_F(DaemonE2e, AnEndpointNameWhoseNameServerIsSilentFailsTheConnectNamingIt) {
    constexpr const char* silentServer = "10.98.0.53";
    ASSERT_EQ(harness::run("/usr/sbin/ip", {"-n", net->gatewayNamespace(), "route", "add", "blackhole",
                                            std::string(silentServer) + "/32"})
                  .status,
              0);
    const std::string resolvConf = dir.dataDirectory() + "/../silent-resolv.conf";
    std::ofstream(resolvConf) << "nameserver " << silentServer << "\noptions timeout:5 attempts:3\n";
    ASSERT_EQ(::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        ~Unmount() { ::umount2("/etc/resolv.conf", MNT_DETACH); }
    } unmount;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    PipeCommand upload = command(CommandType::uploadConfig, profileName);
    upload.configContent = net->clientProfile("10.77.0.0/24", "vpn.silent-resolver.test");
    ASSERT_EQ(as(65534, 65534, upload), PipeResponse::ok());

    using Steady = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    PipeResponse reply;
    Steady::duration took{};
    std::thread connect([&] {
        const auto start = Steady::now();
        reply = as(65534, 65534, command(CommandType::connect, profileName));
        took = Steady::now() - start;
        done = true;
    });
    Steady::duration longestStatus{};
    int statuses = 0;
    while (!done) {
        const auto start = Steady::now();
        EXPECT_TRUE(asRoot(command(CommandType::status)).success);
        longestStatus = std::max(longestStatus, Steady::now() - start);
        ++statuses;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    connect.join();
    const auto inMs = [](Steady::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << "connect failed after " << inMs(took) << " ms; longest of " << statuses << " statuses "
              << inMs(longestStatus) << " ms\n";
    EXPECT_EQ(reply, PipeResponse::fail("Failed to start tunnel: Could not resolve the endpoint host "
                                        "'vpn.silent-resolver.test' \u2014 profile 'work'"));
    // The deadline is 10 s; the bounds leave room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_LT(longestStatus, std::chrono::seconds(3));
    EXPECT_FALSE(status().isConnected);
    EXPECT_TRUE(wireguardGoChildrenOf(daemon->pid()).empty());
    EXPECT_TRUE(markers().empty());
}

// wireguard-go of a tunnel, started by this daemon or adopted, killed: the
// daemon sees it at once, and a later connect brings the tunnel up again.
TEST_F(DaemonE2e, AKilledWireguardGoIsNoticedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(uploadAndConnect());
    ASSERT_TRUE(eventually([&] { return verified(); })) << daemon->errorOutput();
    for (const bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted" : "started");
        if (adopted) {
            daemon->signal(SIGKILL);
            daemon->waitForExit();
            ASSERT_NO_FATAL_FAILURE(startDaemon());
            ASSERT_TRUE(status().isConnected);
        }
        const auto marker = markers();
        ASSERT_EQ(marker.size(), 1u);
        ::kill(marker[0].pid, SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return !status().isConnected; })) << daemon->errorOutput();
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
        EXPECT_TRUE(eventually([&] {
            return daemon->errorOutput().find("[tessarond] Tunnel 'work' ended unexpectedly (pid " +
                                              std::to_string(marker[0].pid)) != std::string::npos;
        })) << daemon->errorOutput();
        EXPECT_TRUE(markers().empty());
        EXPECT_TRUE(processGone(marker[0].pid));

        ASSERT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
        EXPECT_TRUE(status().isConnected);
        EXPECT_TRUE(pingThroughTunnel());
    }
    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
}

// Each reaction to the network path re-verifies the tunnel, which asks its
// gateway: only a real change of the path does.
TEST_F(DaemonE2e, OnlyRealChangesOfThePathReact) {
    const auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", net->clientNamespace()});
        const auto result = harness::run("/usr/sbin/ip", args);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(args);
    };
    ip({"link", "add", "tspath0", "type", "veth", "peer", "name", "tspath1"});
    ip({"link", "set", "tspath0", "up"});
    ip({"link", "set", "tspath1", "up"});
    ip({"-6", "addr", "add", "fd00:77::1/64", "dev", "tspath0", "nodad", "valid_lft", "600", "preferred_lft", "300"});
    ip({"route", "add", "10.55.0.0/16", "via", NetnsHarness::gatewayUnderlay});
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(uploadAndConnect());
    ASSERT_TRUE(eventually([&] { return verified(); })) << daemon->errorOutput();
    // Debounce and pause are 0.6 s and 1 s here; a reaction would have
    // probed well within 4 s.
    const auto quietFor4s = [&](size_t probes) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return gatewayProbes() == probes;
    };
    // The tunnel's own link, addresses and routes changed the path: that
    // reaction runs first.
    bool settled = false;
    for (int i = 0; i < 10 && !settled; ++i) settled = quietFor4s(gatewayProbes());
    ASSERT_TRUE(settled);

    const size_t before = gatewayProbes();
    for (int i = 0; i < 3; ++i) {
        ip({"-6", "addr", "change", "fd00:77::1/64", "dev", "tspath0", "valid_lft", std::to_string(500 - i),
            "preferred_lft", std::to_string(250 - i)});
        ip({"route", "replace", "10.55.0.0/16", "via", NetnsHarness::gatewayUnderlay});
    }
    EXPECT_TRUE(quietFor4s(before)) << gatewayProbes() - before << " probes";

    const struct {
        const char* what;
        std::vector<std::string> command;
    } changes[] = {
        {"address added", {"addr", "add", "10.56.0.1/24", "dev", "tspath0"}},
        {"link down", {"link", "set", "tspath0", "down"}},
        {"default route changed", {"route", "add", "default", "via", NetnsHarness::gatewayUnderlay, "metric", "50"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const size_t probes = gatewayProbes();
        ip(change.command);
        EXPECT_TRUE(eventually([&] { return gatewayProbes() > probes; })) << daemon->errorOutput();
        // The reaction ends with the answered probe; then all is quiet again.
        EXPECT_TRUE(eventually([&] { return verified(); }));
        EXPECT_TRUE(quietFor4s(gatewayProbes()));
    }
    EXPECT_TRUE(status().isConnected);
    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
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

// The daemon killed or stopped at small delays into a disconnect, or into a
// connect, of a profile with DNS, over a LAN entry: the next start lists no
// tunnel without its DNS (the tunnel's servers first and alone), lists none
// whose DNS stays behind, and leaves no entry for an interface that does not
// exist, also once DNS commands the killed daemon had started would have
// ended. With resolvconf slowed, those commands outlast the restart.
class DaemonDnsE2e : public DaemonE2e {
protected:
    static constexpr const char* lanLines = "nameserver 192.0.2.53\nsearch lan.example\n";
    static constexpr const char* tunnelLines = "search corp.example\nnameserver 10.77.0.1\n";

    struct Round {
        bool duringDisconnect;
        int delayMs;
        int sig;
        const char* slowResolvconf; // seconds each run takes longer, or none
    };

    void SetUp() override {
        DaemonE2e::SetUp();
        if (IsSkipped()) return;
        if (test::resolvconfPath().empty()) GTEST_SKIP() << "no resolvconf interface installed (openresolv)";
        ASSERT_TRUE(resolver.ready()) << resolver.failure();
        reaper = std::thread([this] { reapOrphans(); });
    }
    void TearDown() override {
        stopReaping = true;
        if (reaper.joinable()) reaper.join();
        DaemonE2e::TearDown();
        if (resolver.ready()) resolver.reset();
    }

    // As init does under systemd: a killed daemon's tools become ours here
    // (the subreaper), and one the next daemon stops must not stay a zombie,
    // or openresolv takes its lock for held. Only tools, known by the
    // variable the daemon starts them with while they still run; this
    // process's own children are left to whoever waits for them.
    void reapOrphans() {
        std::set<pid_t> tools;
        while (!stopReaping) {
            std::error_code ignored;
            for (const auto& e : std::filesystem::directory_iterator("/proc", ignored)) {
                const std::string name = e.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = std::stoi(name);
                std::ifstream stat("/proc/" + name + "/stat");
                std::string line;
                std::getline(stat, line);
                const size_t close = line.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream fields(line.substr(close + 2));
                std::string state;
                pid_t ppid = 0;
                fields >> state >> ppid;
                if (ppid != ::getpid()) continue;
                if (state != "Z") {
                    std::ifstream environ("/proc/" + name + "/environ");
                    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
                    if (text.find("TESSARON_TOOL_RUN=") != std::string::npos) tools.insert(pid);
                } else if (tools.erase(pid)) {
                    ::waitpid(pid, nullptr, WNOHANG);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::thread reaper;
    std::atomic<bool> stopReaping{false};

    void uploadWithDns() {
        PipeCommand upload = command(CommandType::uploadConfig, profileName);
        std::string text = net->clientProfile("10.77.0.0/24");
        const std::string at = "/32\n";
        text.insert(text.find(at) + at.size(), "DNS = 10.77.0.1, corp.example\n");
        upload.configContent = text;
        ASSERT_EQ(asRoot(upload), PipeResponse::ok());
    }

    // Each entry openresolv holds names the LAN or a live interface.
    void expectNoEntryForAMissingInterface() {
        for (const std::string& name : resolver.entries())
            if (name != "eth0.dhclient") EXPECT_TRUE(interfaceExists(name)) << "an entry for " << name;
    }

    void expectWholeOrGone(const std::string& lan) {
        const TunnelStatus s = status();
        if (s.isConnected)
            EXPECT_EQ(test::ScratchResolver::resolvConfLines(), tunnelLines) << daemon->errorOutput();
        else
            EXPECT_EQ(test::ScratchResolver::resolvConf(), lan) << daemon->errorOutput();
        expectNoEntryForAMissingInterface();
    }

    void run(const Round& r) {
        SCOPED_TRACE(std::string(r.duringDisconnect ? "disconnect" : "connect") + " +" +
                     std::to_string(r.delayMs) + " ms, " + (r.sig == SIGKILL ? "SIGKILL" : "SIGTERM") +
                     (r.slowResolvconf ? std::string(", resolvconf slowed by ") + r.slowResolvconf + " s" : ""));
        resolver.reset(lanLines);
        const std::string lan = test::ScratchResolver::resolvConf();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(uploadWithDns());
        if (r.duringDisconnect) {
            ASSERT_EQ(asRoot(command(CommandType::connect, profileName)), PipeResponse::ok()) << daemon->errorOutput();
            ASSERT_EQ(test::ScratchResolver::resolvConfLines(), tunnelLines);
        }
        if (r.slowResolvconf) resolver.slowDown(r.slowResolvconf);
        const PipeCommand cut =
            command(r.duringDisconnect ? CommandType::disconnect : CommandType::connect, profileName);
        std::thread pending([&] { asRoot(cut); });
        std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        daemon->signal(r.sig);
        daemon->waitForExit();
        pending.join();

        ASSERT_NO_FATAL_FAILURE(startDaemon());
        expectWholeOrGone(lan);
        // What the killed daemon's tools would still have done lands by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(r.slowResolvconf ? 1500 : 300));
        expectWholeOrGone(lan);
        std::cout << (status().isConnected ? "adopted" : "gone") << std::endl;

        if (status().isConnected) {
            EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());
            EXPECT_EQ(test::ScratchResolver::resolvConf(), lan);
        }
        for (const auto& marker : markers()) EXPECT_TRUE(processGone(marker.pid));
        daemon->signal(SIGTERM);
        daemon->waitForExit();
    }
};

// One signal per test, so that each stays within its time limit on a loaded
// machine.
TEST_F(DaemonDnsE2e, KilledDuringADisconnectTheNextStartFinishesItOrAdoptsTheTunnelWithItsDns) {
    for (const int delayMs : {0, 2, 5, 10, 20, 40}) ASSERT_NO_FATAL_FAILURE(run({true, delayMs, SIGKILL, nullptr}));
    ASSERT_NO_FATAL_FAILURE(run({true, 100, SIGKILL, "0.5"}));
}

TEST_F(DaemonDnsE2e, StoppedDuringADisconnectTheNextStartFinishesItOrAdoptsTheTunnelWithItsDns) {
    for (const int delayMs : {0, 2, 5, 10, 20, 40}) ASSERT_NO_FATAL_FAILURE(run({true, delayMs, SIGTERM, nullptr}));
    ASSERT_NO_FATAL_FAILURE(run({true, 100, SIGTERM, "0.5"}));
}

TEST_F(DaemonDnsE2e, KilledDuringAConnectTheNextStartAdoptsTheTunnelWithItsDnsOrLeavesNoEntry) {
    for (const int sig : {SIGKILL, SIGTERM})
        for (const int delayMs : {10, 30, 60}) ASSERT_NO_FATAL_FAILURE(run({false, delayMs, sig, nullptr}));
    ASSERT_NO_FATAL_FAILURE(run({false, 150, SIGKILL, "0.5"}));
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
        if (!test::resolvconfPath().empty()) resolver.setUp();
    }
    const int status = RUN_ALL_TESTS();
    resolver.tearDown();
    return status;
}

namespace {

// A file of this test's own over a system file, in the test's private mount
// namespace, for as long as it lives.
class MountedOver {
public:
    MountedOver(const std::string& scratch, const std::string& target, const std::string& content)
        : target_(target) {
        std::ofstream(scratch) << content;
        mounted_ = ::mount(scratch.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~MountedOver() {
        if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

// Name servers on the client namespace's loopback that read every question
// and never answer, listed in its resolver configuration.
struct SilentNameServers {
    SilentNameServers(const NetnsHarness& net, int count) {
        NetnsHarness::InClient inClient(net);
        for (int i = 0; i < count; ++i) {
            addresses.push_back("127.0.0." + std::to_string(53 + i));
            servers.push_back(std::make_unique<test::ScriptedNameServer>(
                std::map<std::string, test::ScriptedNameServer::Name>{}, true, addresses.back(), 53));
        }
    }
    std::string resolvConf() const {
        std::string text;
        for (const auto& address : addresses) text += "nameserver " + address + "\n";
        return text + "options timeout:5 attempts:3\n";
    }
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<test::ScriptedNameServer>> servers;
};

// The profile's [Peer] again, under other keys, each with an endpoint name
// and a host route of its own in 10.(80 + account).0.0/16.
std::string withAddress(std::string profile, const std::string& address) {
    const std::string written = "Address = " + std::string(NetnsHarness::clientTunnelAddress) + "/32";
    return profile.replace(profile.find(written), written.size(), "Address = " + address);
}

std::string withSilentPeers(std::string profile, int account, int peers) {
    static const char* const keys[] = {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
                                       "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
                                       "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=",
                                       "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ="};
    for (int i = 0; i < peers && i < 4; ++i)
        profile += "\n[Peer]\nPublicKey = " + std::string(keys[i]) + "\nEndpoint = vpn" + std::to_string(i) + ".account" +
                   std::to_string(account) + ".silent.test:51820\nAllowedIPs = 10." + std::to_string(80 + account) +
                   ".0." + std::to_string(i + 1) + "/32\n";
    return profile;
}

} // namespace

// Accounts whose profiles name hosts the name servers never answer keep
// connecting; another account's profile, whose endpoint name the hosts file
// resolves, comes up every time: their lookups hold nothing it needs.
TEST_F(DaemonE2e, SilentNameServersCostOnlyTheAccountsThatAskThem) {
    const SilentNameServers silent(*net, 3);
    const std::string scratch = dir.dataDirectory() + "/..";
    const MountedOver resolvConf(scratch + "/silent-resolv.conf", "/etc/resolv.conf", silent.resolvConf());
    const MountedOver hosts(scratch + "/hosts", "/etc/hosts",
                            "127.0.0.1 localhost\n" + std::string(NetnsHarness::gatewayUnderlay) + " gw.hosts.test\n");
    ASSERT_TRUE(resolvConf.mounted() && hosts.mounted()) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    // uids 1 to 4 are system accounts with names of their own.
    const std::vector<Account> loopers = {{"daemon", 1, 1}, {"bin", 2, 2}, {"sys", 3, 3}, {"sync", 4, 65534}};
    for (const Account& a : loopers) {
        const std::string range = "10." + std::to_string(80 + a.uid) + ".9.";
        const std::string silentProfile = withSilentPeers(
            withAddress(net->clientProfile(range + "0/24", "vpn.account" + std::to_string(a.uid) + ".silent.test"),
                        range + "2/32"),
            static_cast<int>(a.uid), 3);
        ASSERT_EQ(as(a.uid, a.gid, uploadCommand("stuck" + std::to_string(a.uid), silentProfile)), PipeResponse::ok());
    }
    ASSERT_EQ(as(65534, 65534, uploadCommand(profileName, net->clientProfile("10.77.0.0/24", "gw.hosts.test"))),
              PipeResponse::ok());

    std::atomic<bool> stop{false};
    std::atomic<int> loopedConnects{0};
    std::vector<std::thread> threads;
    for (const Account& a : loopers)
        threads.emplace_back([&, a] {
            while (!stop) {
                as(a.uid, a.gid, command(CommandType::connect, "stuck" + std::to_string(a.uid)));
                ++loopedConnects;
            }
        });
    // Long enough for lookups of the first rounds to outlive their deadline
    // (each profile has its own name: no account's turn waits for another's).
    std::this_thread::sleep_for(std::chrono::seconds(12));
    int upCount = 0;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const PipeResponse reply = as(65534, 65534, command(CommandType::connect, profileName));
        EXPECT_EQ(reply, PipeResponse::ok());
        if (reply.success) {
            ++upCount;
            EXPECT_TRUE(pingThroughTunnel());
            EXPECT_EQ(as(65534, 65534, command(CommandType::disconnect, profileName)), PipeResponse::ok());
        }
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    std::cout << upCount << " of " << rounds << " connects of the resolvable name came up beside "
              << loopedConnects << " connects of silent names\n";
    EXPECT_GT(loopedConnects, 0);
    // The silent names went to the name servers, the first of them first.
    EXPECT_GT(silent.servers.front()->asked("vpn0.account1.silent.test"), 0);
}

// With the machine's name server silent and the public-address service named
// by a host name, a connect answers within 7 s (its lookup has 5 s, name
// resolution included), and two connects at once do as well, the second not
// queued behind the first.
TEST_F(DaemonE2e, ASilentNameServerHoldsAConnectNoLongerThanThePublicAddressLookup) {
    const SilentNameServers silent(*net, 1);
    const std::string scratch = dir.dataDirectory() + "/..";
    const MountedOver resolvConf(scratch + "/silent-resolv.conf", "/etc/resolv.conf", silent.resolvConf());
    ASSERT_TRUE(resolvConf.mounted()) << std::strerror(errno);
    std::string echoUrl = server->echoUrl();
    echoUrl.replace(echoUrl.find("127.0.0.1"), 9, "echo.silent.test");
    writeOverrides(echoUrl);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(asRoot(uploadCommand(profileName, net->clientProfile("10.77.0.0/24"))), PipeResponse::ok());
    ASSERT_EQ(as(65534, 65534, uploadCommand("other", withAddress(net->clientProfile("10.79.0.0/24"), "10.79.0.2/32"))),
              PipeResponse::ok());

    using Steady = std::chrono::steady_clock;
    const auto timed = [](const std::function<PipeResponse()>& send) {
        const auto start = Steady::now();
        const PipeResponse reply = send();
        return std::make_pair(reply, Steady::now() - start);
    };
    const auto inMs = [](Steady::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const auto [alone, aloneTook] = timed([&] { return asRoot(command(CommandType::connect, profileName)); });
    EXPECT_EQ(alone, PipeResponse::ok()) << daemon->errorOutput();
    EXPECT_EQ(asRoot(command(CommandType::disconnect, profileName)), PipeResponse::ok());

    std::pair<PipeResponse, Steady::duration> first, second;
    std::thread other([&] { second = timed([&] { return as(65534, 65534, command(CommandType::connect, "other")); }); });
    first = timed([&] { return asRoot(command(CommandType::connect, profileName)); });
    other.join();
    std::cout << "connect alone " << inMs(aloneTook) << " ms; two at once " << inMs(first.second) << " and "
              << inMs(second.second) << " ms\n";
    EXPECT_EQ(first.first, PipeResponse::ok());
    EXPECT_EQ(second.first, PipeResponse::ok());
    for (const auto took : {aloneTook, first.second, second.second}) EXPECT_LT(took, std::chrono::seconds(7));
    EXPECT_GT(silent.servers.front()->asked("echo.silent.test"), 0);
    EXPECT_TRUE(server->requestsTo("/ip").empty());
}

// An endpoint name with only an IPv6 address comes up at that address, and
// a bracketed link-local endpoint with its zone is taken as the address it
// is; a ping goes through each tunnel, and wireguard-go reports the endpoint
// it was given.
TEST_F(DaemonE2e, IPv6OnlyNamesAndZonedLinkLocalEndpointsComeUp) {
    ASSERT_NO_FATAL_FAILURE(setUpNetwork({.ipv6 = true}));
    const std::string scratch = dir.dataDirectory() + "/..";
    const MountedOver hosts(scratch + "/hosts", "/etc/hosts",
                            "127.0.0.1 localhost\n" + std::string(NetnsHarness::gatewayUnderlay6) + " gw6.hosts.test\n");
    ASSERT_TRUE(hosts.mounted()) << std::strerror(errno);
    std::string linkLocal;
    {
        const std::string shown = harness::run("/usr/sbin/ip", {"-n", net->gatewayNamespace(), "-6", "-o", "address",
                                                                "show", "dev", "veth-g", "scope", "link"})
                                      .output;
        const auto at = shown.find("inet6 ");
        ASSERT_NE(at, std::string::npos) << shown;
        linkLocal = shown.substr(at + 6, shown.find('/', at) - at - 6);
    }
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const struct {
        std::string host;
        std::string endpoint; // as wireguard-go reports it
    } cases[] = {
        {"gw6.hosts.test", "[" + std::string(NetnsHarness::gatewayUnderlay6) + "]:51820"},
        // wireguard-go's own report leaves the zone out.
        {"[" + linkLocal + "%veth-c]", "[" + linkLocal + "]:51820"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_EQ(as(65534, 65534, uploadCommand(profileName, net->clientProfile("10.77.0.0/24", c.host))),
                  PipeResponse::ok());
        ASSERT_EQ(as(65534, 65534, command(CommandType::connect, profileName)), PipeResponse::ok())
            << daemon->errorOutput();
        EXPECT_TRUE(pingThroughTunnel());
        const std::vector<TunnelMarker> running = markers();
        ASSERT_EQ(running.size(), 1u);
        {
            NetnsHarness::InClient inClient(*net);
            const std::string shown = harness::run("/usr/bin/wg", {"show", running.front().iface, "endpoints"}).output;
            EXPECT_NE(shown.find(c.endpoint), std::string::npos) << shown;
        }
        EXPECT_EQ(as(65534, 65534, command(CommandType::disconnect, profileName)), PipeResponse::ok());
    }
}
