#include "NetnsHarness.h"

#include "base/Log.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/UapiClient.h"

#include <net/if.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tessaron;
using harness::NetnsHarness;

namespace {

// Polls cond for up to limit; the tests wait for the network, never time it.
template <typename F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

bool pingThroughTunnel() {
    return eventually([] {
        return harness::run("/usr/bin/ping", {"-c", "1", "-W", "1", NetnsHarness::gatewayTunnelAddress}).status == 0;
    });
}

std::string routes() { return harness::run("/usr/sbin/ip", {"-4", "route", "show"}).output; }

class TunnelE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::runningAsRoot()) GTEST_SKIP() << "e2e tunnel tests need root (network namespaces, tun devices)";
        net = std::make_unique<NetnsHarness>();
        inClient = std::make_unique<NetnsHarness::InClient>(*net);
        char dir[] = "/tmp/tessaron-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runDir = dir;
        options.runDirectory = runDir + "/run";
        options.uapi.socketDirectory = "/var/run/wireguard"; // this process's own tmpfs
        options.wireguardGoCandidates = {"/usr/bin/wireguard-go"};
        configurator = std::make_unique<platform::LinuxNetworkConfigurator>(
            runner, [](bool error, std::string_view line) { error ? logError(line) : log(line); });
    }

    void TearDown() override {
        if (!referenceProfile.empty() && ::if_nametoindex(referenceInterface) != 0)
            harness::run("/usr/bin/wg-quick", {"down", referenceProfile});
        for (auto& e : engines) e.reset();
        // Any tunnel a failed test left behind goes with its process.
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        inClient.reset();
        net.reset();
        if (!runDir.empty()) std::filesystem::remove_all(runDir);
    }

    // Namespaces of another shape in place of the usual ones.
    void useNamespaces(harness::NetnsOptions shape) {
        inClient.reset();
        net = std::make_unique<NetnsHarness>(shape);
        inClient = std::make_unique<NetnsHarness::InClient>(*net);
    }

    TunnelEngine& engine() {
        engines.push_back(std::make_unique<TunnelEngine>(options, *configurator, inspector));
        return *engines.back();
    }

    TunnelHandle up(TunnelEngine& e, const std::string& config) {
        auto handle = e.up("work", config);
        pids.push_back(handle.pid);
        return handle;
    }

    bool handshakeCompletes(const std::string& iface) {
        return eventually([&] { return UapiClient::latestHandshakeEpoch(iface, options.uapi).value_or(0) >= 1; });
    }

    bool interfaceGone(const TunnelHandle& handle) {
        return eventually([&] {
            return ::if_nametoindex(handle.iface.c_str()) == 0 &&
                   !std::filesystem::exists(UapiClient::socketPath(handle.iface, options.uapi));
        });
    }

    // What a tunnel's interface holds, as the tools show it, for comparing
    // one brought up here with wg-quick's; the interface's name is replaced by "IFACE".
    struct Device {
        std::vector<std::string> peers;     // wg show dump: key, preshared key, endpoint, allowed IPs, keepalive
        std::vector<std::string> addresses; // ip address show, global scope
        std::string mtu;
        std::vector<std::string> routes;    // ip route show (both families) through the interface, main table
        bool operator==(const Device&) const = default;
        friend void PrintTo(const Device& d, std::ostream* out) {
            *out << "mtu " << d.mtu;
            for (const auto* list : {&d.peers, &d.addresses, &d.routes})
                for (const auto& line : *list) *out << "\n  " << line;
        }
    };

    static std::vector<std::string> words(const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    }

    static Device device(const std::string& iface) {
        Device d;
        std::istringstream dump(harness::run("/usr/bin/wg", {"show", iface, "dump"}).output);
        std::string line;
        std::getline(dump, line); // the interface's own line: its key, and a listen port chosen at random
        while (std::getline(dump, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() >= 8) d.peers.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[7]);
        }
        std::istringstream addresses(harness::run("/usr/sbin/ip", {"-o", "address", "show", "dev", iface}).output);
        while (std::getline(addresses, line)) {
            const auto w = words(line);
            if (w.size() > 3 && line.find("scope link") == std::string::npos) d.addresses.push_back(w[2] + " " + w[3]);
        }
        const auto link = words(harness::run("/usr/sbin/ip", {"-o", "link", "show", "dev", iface}).output);
        for (size_t i = 0; i + 1 < link.size(); ++i)
            if (link[i] == "mtu") d.mtu = link[i + 1];
        for (const char* family : {"-4", "-6"}) {
            std::istringstream table(harness::run("/usr/sbin/ip", {family, "route", "show", "dev", iface}).output);
            while (std::getline(table, line))
                if (line.rfind("fe80::", 0) != 0) d.routes.push_back(line);
        }
        std::sort(d.addresses.begin(), d.addresses.end());
        std::sort(d.routes.begin(), d.routes.end());
        return d;
    }

    // Brings profile up with wg-quick over the same wireguard-go, as the
    // reference; resolvconf, when given, is the program it finds by that name.
    void referenceUp(const std::string& profile, const std::string& resolvconf = "") {
        const std::string bin = runDir + "/bin";
        std::filesystem::create_directories(bin);
        if (!resolvconf.empty()) {
            std::ofstream(bin + "/resolvconf") << resolvconf;
            ::chmod((bin + "/resolvconf").c_str(), 0755);
        }
        referenceProfile = runDir + "/" + referenceInterface + ".conf";
        std::ofstream(referenceProfile) << profile;
        ::chmod(referenceProfile.c_str(), 0600);
        platform::ProcessOptions o;
        o.environment = std::vector<std::string>{"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        const auto result = platform::runProcess("/usr/bin/wg-quick", {"up", referenceProfile}, o);
        ASSERT_EQ(result.exitStatus, 0) << result.errorOutput;
    }
    void referenceDown() {
        const auto result = platform::runProcess("/usr/bin/wg-quick", {"down", referenceProfile});
        EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(referenceInterface) == 0; }));
        referenceProfile.clear();
    }

    // The device with its name taken out, so that two can be compared.
    static Device named(Device d, const std::string& iface) {
        for (auto& line : d.routes)
            for (size_t at; (at = line.find(iface)) != std::string::npos;) line.replace(at, iface.size(), "IFACE");
        return d;
    }

    static constexpr const char* referenceInterface = "tsq0";
    std::string referenceProfile;
    std::unique_ptr<NetnsHarness> net;
    std::unique_ptr<NetnsHarness::InClient> inClient;
    std::string runDir;
    TunnelEngineOptions options;
    ToolRunner runner;
    std::unique_ptr<platform::LinuxNetworkConfigurator> configurator;
    platform::LinuxTunnelProcessInspector inspector;
    std::vector<std::unique_ptr<TunnelEngine>> engines;
    std::vector<pid_t> pids;
};

TEST_F(TunnelE2e, UpHandshakePingDown) {
    LogCapture logs;
    auto& e = engine();
    auto handle = up(e, net->clientProfile("10.77.0.0/24"));
    EXPECT_EQ(handle.iface.rfind("utun", 0), 0u);
    EXPECT_NE(::if_nametoindex(handle.iface.c_str()), 0u);
    EXPECT_TRUE(logs.contains("Tunnel 'work' up on " + handle.iface + " (pid " + std::to_string(handle.pid) + ")"));
    EXPECT_NE(routes().find("10.77.0.0/24 dev " + handle.iface), std::string::npos) << routes();

    EXPECT_TRUE(handshakeCompletes(handle.iface));
    EXPECT_TRUE(pingThroughTunnel());

    e.down("work", std::nullopt, {});
    EXPECT_TRUE(interfaceGone(handle));
    EXPECT_FALSE(e.readMarker("work"));
    EXPECT_EQ(UapiClient::latestHandshakeEpoch(handle.iface, options.uapi), std::nullopt);
}

TEST_F(TunnelE2e, FullTunnelKeepsTheEndpointOutside) {
    auto& e = engine();
    // The endpoint is reachable only through the default route, which the
    // two halves would otherwise capture.
    auto handle = up(e, net->clientProfile("0.0.0.0/0", NetnsHarness::remoteEndpoint));
    const auto table = routes();
    EXPECT_NE(table.find("0.0.0.0/1 dev " + handle.iface), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev " + handle.iface), std::string::npos) << table;
    EXPECT_NE(table.find(std::string(NetnsHarness::remoteEndpoint) + " via " + NetnsHarness::gatewayUnderlay),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("default via " + std::string(NetnsHarness::gatewayUnderlay)), std::string::npos) << table;
    EXPECT_EQ(handle.endpointHost, NetnsHarness::remoteEndpoint);

    EXPECT_TRUE(handshakeCompletes(handle.iface));
    EXPECT_TRUE(pingThroughTunnel());
    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
}

// The prefixes the conflict checks judged, read as decimal, are the ones
// the interface and the kernel's routes get; ip alone would read "030" as
// octal (/24) and "070" as /56.
TEST_F(TunnelE2e, AddressPrefixesAreDecimal) {
    auto& e = engine();
    std::string profile = net->clientProfile("10.77.0.0/24");
    const std::string written = std::string("Address = ") + NetnsHarness::clientTunnelAddress + "/32";
    profile.replace(profile.find(written), written.size(),
                    std::string("Address = ") + NetnsHarness::clientTunnelAddress + "/030, fd00:77::2/070");
    auto handle = up(e, profile);
    const std::string addresses = harness::run("/usr/sbin/ip", {"-o", "address", "show", "dev", handle.iface}).output;
    EXPECT_NE(addresses.find(std::string("inet ") + NetnsHarness::clientTunnelAddress + "/30 "), std::string::npos)
        << addresses;
    EXPECT_NE(addresses.find("inet6 fd00:77::2/70 "), std::string::npos) << addresses;
    const std::string table = routes();
    EXPECT_NE(table.find("10.77.0.0/30 dev " + handle.iface), std::string::npos) << table;
    EXPECT_EQ(table.find("10.77.0.0/24 dev " + handle.iface + " proto kernel"), std::string::npos) << table;
    const std::string table6 = harness::run("/usr/sbin/ip", {"-6", "route", "show", "dev", handle.iface}).output;
    EXPECT_NE(table6.find("fd00:77::/70"), std::string::npos) << table6;
    EXPECT_TRUE(pingThroughTunnel());
    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
}

// A peer with 2,000 routes comes up with every one of them in the kernel; a
// route the kernel refuses (here a repeat) is named in the log and keeps none
// of the others out.
TEST_F(TunnelE2e, TwoThousandRoutesReachTheKernel) {
    constexpr int hostRoutes = 1999;
    std::string allowed = "10.77.0.0/24, 10.77.0.0/24";
    for (int i = 1; i <= hostRoutes; ++i)
        allowed += ", 10.128." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
    LogCapture logs;
    auto& e = engine();
    auto handle = up(e, net->clientProfile(allowed));

    const std::string table = harness::run("/usr/sbin/ip", {"-4", "route", "show", "dev", handle.iface}).output;
    int hosts = 0;
    for (size_t at = table.find("10.128."); at != std::string::npos; at = table.find("10.128.", at + 1)) ++hosts;
    EXPECT_EQ(hosts, hostRoutes);
    EXPECT_NE(table.find("10.77.0.0/24 "), std::string::npos) << table.substr(0, 400);
    // The repeated network is routed once: the kernel refuses nothing.
    EXPECT_FALSE(logs.containsPart("settings refused"));
    EXPECT_TRUE(pingThroughTunnel());

    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
    EXPECT_EQ(routes().find("10.128."), std::string::npos);
}

// An allowed network the interface's own address already routes brings no
// second route: no error line, and the routes wg-quick makes of the same
// profile.
TEST_F(TunnelE2e, ARouteTheAddressGivesIsNotAddedAgain) {
    std::string profile = net->clientProfile("10.77.0.0/24");
    const std::string written = std::string("Address = ") + NetnsHarness::clientTunnelAddress + "/32";
    profile.replace(profile.find(written), written.size(), std::string("Address = ") + NetnsHarness::clientTunnelAddress + "/24");

    referenceUp(profile);
    const Device reference = named(device(referenceInterface), referenceInterface);
    referenceDown();

    LogCapture logs;
    auto& e = engine();
    auto handle = up(e, profile);
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.error) << line.message;
    EXPECT_EQ(named(device(handle.iface), handle.iface), reference);
    EXPECT_EQ(reference.peers.size(), 1u);
    EXPECT_EQ(reference.routes.size(), 1u);
    EXPECT_TRUE(pingThroughTunnel());
    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
}

// All of IPv4 and IPv6 through the tunnel, its endpoint an IPv6 address
// reached through the default gateway: the endpoint stays outside, so the
// tunnel carries traffic of both families, as wg-quick's does.
TEST_F(TunnelE2e, FullTunnelOverIpv6KeepsTheEndpointOutside) {
    useNamespaces({.ipv6 = true});
    const std::string profile = "[Interface]\nPrivateKey = " + net->clientKeys().privateKey +
                                "\nAddress = 10.77.0.2/32, fd77::2/128\n\n[Peer]\nPublicKey = " +
                                net->gatewayKeys().publicKey + "\nEndpoint = [" + NetnsHarness::remoteEndpoint6 +
                                "]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 1\n";
    const auto pings = [](const char* address) {
        return eventually([&] { return harness::run("/usr/bin/ping", {"-c", "1", "-W", "1", address}).status == 0; }) &&
               harness::run("/usr/bin/ping", {"-c", "5", "-i", "0.2", "-W", "2", address}).status == 0;
    };

    referenceUp(profile);
    const Device reference = device(referenceInterface);
    EXPECT_TRUE(pings(NetnsHarness::gatewayTunnelAddress6));
    referenceDown();

    auto& e = engine();
    auto handle = up(e, profile);
    const Device ours = device(handle.iface);
    // wg-quick keeps the endpoint out by policy rules, and its routes live
    // in a table of their own: the device, its addresses and MTU are compared.
    EXPECT_EQ(reference.peers.size(), 1u);
    EXPECT_EQ(reference.addresses.size(), 2u);
    EXPECT_EQ(ours.peers, reference.peers);
    EXPECT_EQ(ours.addresses, reference.addresses);
    EXPECT_EQ(ours.mtu, reference.mtu);
    const std::string toEndpoint = harness::run("/usr/sbin/ip", {"-6", "route", "get", NetnsHarness::remoteEndpoint6}).output;
    EXPECT_NE(toEndpoint.find(std::string("via ") + NetnsHarness::gatewayUnderlay6 + " dev veth-c"), std::string::npos)
        << toEndpoint;
    EXPECT_TRUE(pings(NetnsHarness::gatewayTunnelAddress6));
    EXPECT_TRUE(pings(NetnsHarness::gatewayTunnelAddress));
    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
}

// On an underlay of MTU 1400 the tunnel takes that less 80, as wg-quick's
// does, so that a full-size packet through it leaves in one piece.
TEST_F(TunnelE2e, MtuFollowsTheUnderlaySoPacketsLeaveWhole) {
    useNamespaces({.underlayMtu = 1400});
    const std::string profile = net->clientProfile("10.77.0.0/24");
    referenceUp(profile);
    const Device reference = named(device(referenceInterface), referenceInterface);
    referenceDown();

    auto& e = engine();
    auto handle = up(e, profile);
    const Device ours = named(device(handle.iface), handle.iface);
    EXPECT_EQ(ours, reference);
    EXPECT_EQ(reference.peers.size(), 1u);
    EXPECT_EQ(ours.mtu, "1320");
    ASSERT_TRUE(pingThroughTunnel());

    // Fragments this namespace made of its own packets.
    const auto fragmentsMade = [] {
        std::ifstream snmp("/proc/thread-self/net/snmp");
        std::string names, values;
        while (std::getline(snmp, names) && std::getline(snmp, values)) {
            if (names.rfind("Ip: ", 0) != 0) continue;
            const auto n = words(names), v = words(values);
            for (size_t i = 0; i < n.size() && i < v.size(); ++i)
                if (n[i] == "FragCreates") return std::stoll(v[i]);
        }
        return -1LL;
    };
    const long long before = fragmentsMade();
    ASSERT_GE(before, 0);
    const std::string payload = std::to_string(std::stoi(ours.mtu) - 28); // the IPv4 and ICMP headers
    const auto pinged = harness::run("/usr/bin/ping", {"-c", "20", "-i", "0.05", "-W", "2", "-M", "do", "-s", payload,
                                                       NetnsHarness::gatewayTunnelAddress});
    EXPECT_EQ(pinged.status, 0) << pinged.output;
    EXPECT_EQ(fragmentsMade() - before, 0);
    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
}

// The DNS servers and search domains read from a profile are the ones
// wg-quick hands resolvconf for the same profile.
TEST_F(TunnelE2e, DnsItemsAreReadAsWgQuickReadsThem) {
    const std::string applied = runDir + "/resolvconf.in";
    for (const std::string dns : {"10.77.0.53 10.77.0.54", "10.77.0.53, corp.example office.example, fd00::53"}) {
        SCOPED_TRACE(dns);
        std::string profile = net->clientProfile("10.77.0.0/24");
        profile.replace(profile.find("\n\n[Peer]"), 1, "\nDNS = " + dns + "\n");
        referenceUp(profile, "#!/bin/sh\ncat > " + applied + "\n");
        referenceDown();
        std::ifstream in(applied);
        std::vector<std::string> servers, domains;
        for (std::string line; std::getline(in, line);) {
            auto w = words(line);
            if (w.size() == 2 && w[0] == "nameserver") servers.push_back(w[1]);
            if (!w.empty() && w[0] == "search") domains.assign(w.begin() + 1, w.end());
        }
        const auto cfg = WireGuardConfig::parse(profile);
        EXPECT_FALSE(servers.empty());
        EXPECT_EQ(cfg.nameservers(), servers);
        EXPECT_EQ(cfg.searchDomains(), domains);
        std::filesystem::remove(applied);
    }
}

TEST_F(TunnelE2e, SecondInstanceAdoptsAndStops) {
    LogCapture logs;
    TunnelHandle handle;
    {
        auto first = std::make_unique<TunnelEngine>(options, *configurator, inspector);
        handle = up(*first, net->clientProfile("10.77.0.0/24"));
    }
    ASSERT_TRUE(handshakeCompletes(handle.iface));

    auto& second = engine();
    auto adopted = second.reconcile();
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0], std::make_pair(std::string("work"), handle.iface));
    EXPECT_TRUE(logs.contains("Adopted already-active tunnel 'work' on " + handle.iface + " (pid " +
                              std::to_string(handle.pid) + ")"));
    EXPECT_TRUE(pingThroughTunnel());

    second.down("work", std::nullopt, {});
    EXPECT_TRUE(interfaceGone(handle));
    EXPECT_FALSE(second.readMarker("work"));
    EXPECT_TRUE(second.reconcile().empty());
}

// The marker's own "profile" names the adopted tunnel, whatever its file is called.
TEST_F(TunnelE2e, AdoptionTakesTheNameInsideTheMarker) {
    LogCapture logs;
    TunnelHandle handle;
    {
        auto first = std::make_unique<TunnelEngine>(options, *configurator, inspector);
        handle = up(*first, net->clientProfile("10.77.0.0/24"));
        std::filesystem::rename(first->markerPath("work"), first->markerPath("renamed"));
    }
    auto& second = engine();
    const auto adopted = second.reconcile();
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0], std::make_pair(std::string("work"), handle.iface));
    EXPECT_TRUE(logs.contains("Adopted already-active tunnel 'work' on " + handle.iface + " (pid " +
                              std::to_string(handle.pid) + ")"));
    EXPECT_TRUE(std::filesystem::exists(second.markerPath("renamed")));
    ::kill(handle.pid, SIGTERM);
    EXPECT_TRUE(interfaceGone(handle));
}

TEST_F(TunnelE2e, RejectedSetStopsWireguardGo) {
    LogCapture logs;
    auto& e = engine();
    try {
        e.up("work", net->clientProfile("10.0.0.0/40"));
        ADD_FAILURE() << "up succeeded";
    } catch (const UapiError& error) {
        EXPECT_EQ(error.kind(), UapiError::Kind::operationFailed);
        EXPECT_EQ(error.describe(), "UAPI operation failed (errno -22)");
    }
    EXPECT_TRUE(logs.containsPart("UAPI set rejected (errno -22) on utun"));
    EXPECT_TRUE(logs.containsPart("allowed_ip=10.0.0.0/40"));
    EXPECT_FALSE(logs.containsPart(net->clientKeys().privateHex));
    // The child was terminated: no interface, no socket, no marker.
    EXPECT_TRUE(eventually([] {
        bool tunnel = false;
        if (auto* names = ::if_nameindex()) {
            for (auto* n = names; n->if_index != 0; ++n) tunnel = tunnel || std::string(n->if_name).rfind("utun", 0) == 0;
            ::if_freenameindex(names);
        }
        return !tunnel;
    }));
    EXPECT_FALSE(e.readMarker("work"));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: this process's wireguard-go sockets stay private.
    if (harness::runningAsRoot()) harness::isolateControlSockets();
    return RUN_ALL_TESTS();
}
