#include "tunnel/NetworkConfiguration.h"

#include "RecordingRunner.h"
#include "StoreTestSupport.h"
#include "base/Log.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/macos/MacNetworkConfigurator.h"
#include "tunnel/ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace tessaron;
using tessaron::testing::RecordingRunner;
using Lines = std::vector<std::string>;

namespace {

const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

WireGuardConfig config(const std::string& interfaceLines, const std::string& peerLines) {
    return WireGuardConfig::parse("[Interface]\nPrivateKey = " + key + "\n" + interfaceLines +
                                  "[Peer]\nPublicKey = " + key + "\n" + peerLines);
}

const std::string batch = "/usr/sbin/ip -force -batch - <<";

void logTo(bool error, std::string_view line) { error ? logError(line) : log(line); }

using platform::RoutePath;

// A routing table given as what it answers; records the destinations asked.
struct TableRoutes final : platform::RouteLookup {
    std::map<std::string, RoutePath> toward;
    std::vector<RoutePath> defaultsV4, defaultsV6;
    Lines asked;

    std::vector<std::optional<RoutePath>> pathsTo(const std::vector<std::string>& destinations) override {
        std::vector<std::optional<RoutePath>> paths;
        for (const auto& destination : destinations) {
            asked.push_back(destination);
            const auto found = toward.find(destination);
            paths.push_back(found == toward.end() ? std::nullopt : std::optional<RoutePath>(found->second));
        }
        return paths;
    }
    std::vector<RoutePath> defaultRoutes(bool v6) override { return v6 ? defaultsV6 : defaultsV4; }
};

RoutePath through(std::optional<std::string> gateway, std::optional<std::string> device,
                  std::optional<long long> deviceMtu = std::nullopt, std::optional<long long> mtu = std::nullopt) {
    return {mtu, deviceMtu, std::move(gateway), std::move(device)};
}

// A Unix socket at path that takes connections while this lives, as
// systemd-resolved's does while it runs; close() leaves the file behind, as
// a stopped systemd-resolved does.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) close();
    }
    ~ListeningSocket() { close(); }
    bool listening() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::vector<std::optional<std::string>> endpointsAsWritten(const WireGuardConfig& cfg) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : cfg.peers) out.push_back(p.endpoint);
    return out;
}

Lines macCommands(const WireGuardConfig& cfg, const std::string& routeOutput = "   route to: default\ngateway: 192.168.1.1\n",
                  std::optional<std::vector<std::optional<std::string>>> resolved = std::nullopt) {
    RecordingRunner runner;
    runner.outputs["/sbin/route -n get default"] = routeOutput;
    platform::MacNetworkConfigurator mac(runner);
    configureNetwork(mac, "utun5", cfg, resolved ? *resolved : endpointsAsWritten(cfg));
    return runner.commands;
}

TEST(MacNetworkConfiguration, FullTunnelInOrder) {
    auto cfg = config("Address = 10.0.0.2/32, fd00::2/128\nMTU = 1380\n",
                      "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.5:51820\n");
    EXPECT_EQ(macCommands(cfg), (Lines{
                                    "/sbin/ifconfig utun5 inet 10.0.0.2/32 10.0.0.2 alias",
                                    "/sbin/ifconfig utun5 inet6 fd00::2/128 alias",
                                    "/sbin/ifconfig utun5 mtu 1380",
                                    "/sbin/ifconfig utun5 up",
                                    "/sbin/route -q -n add -inet 0.0.0.0/1 -interface utun5",
                                    "/sbin/route -q -n add -inet 128.0.0.0/1 -interface utun5",
                                    "/sbin/route -n get default",
                                    "/sbin/route -q -n add -inet 203.0.113.5/32 -gateway 192.168.1.1",
                                    "/sbin/route -q -n add -inet6 ::/1 -interface utun5",
                                    "/sbin/route -q -n add -inet6 8000::/1 -interface utun5",
                                }));
}

TEST(MacNetworkConfiguration, ItemForms) {
    const std::string probeDefault = "/sbin/route -n get default";
    struct Case {
        std::string interfaceLines, peerLines;
        Lines expected;
    } cases[] = {
        // Without an MTU in the profile the path's is asked first: with no
        // endpoint that of the default route.
        {"Address = 10.0.0.2\n", "",
         {probeDefault, "/sbin/ifconfig utun5 inet 10.0.0.2 10.0.0.2 alias", "/sbin/ifconfig utun5 up"}},
        {"", "AllowedIPs = 10.8.0.0/16\n",
         {probeDefault, "/sbin/ifconfig utun5 up", "/sbin/route -q -n add -inet 10.8.0.0/16 -interface utun5"}},
        {"", "AllowedIPs = fd00::/64\n",
         {probeDefault, "/sbin/ifconfig utun5 up", "/sbin/route -q -n add -inet6 fd00::/64 -interface utun5"}},
        {"Address = 10.0.0.2/33, 10.0.0.2/, 10.0.0.2/0032, x\n",
         "AllowedIPs = 10.8.0.0/33, -reject, 10.8.0.0/16 x, fd00::/129, 10.0.0.1/+8\n",
         {probeDefault, "/sbin/ifconfig utun5 up"}},
        // A named endpoint gets the two halves and no host route.
        {"", "AllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example:51820\n",
         {probeDefault, "/sbin/ifconfig utun5 up", "/sbin/route -q -n add -inet 0.0.0.0/1 -interface utun5",
          "/sbin/route -q -n add -inet 128.0.0.0/1 -interface utun5"}},
        // Every prefix-0 item is the default route, never a route of its own.
        {"", "AllowedIPs = 10.1.2.3/0, fd00::/000\nEndpoint = 203.0.113.5:1\n",
         {"/sbin/route -n get -inet 203.0.113.5", probeDefault, "/sbin/ifconfig utun5 up",
          "/sbin/route -q -n add -inet 0.0.0.0/1 -interface utun5",
          "/sbin/route -q -n add -inet 128.0.0.0/1 -interface utun5", "/sbin/route -n get default",
          "/sbin/route -q -n add -inet 203.0.113.5/32 -gateway 192.168.1.1",
          "/sbin/route -q -n add -inet6 ::/1 -interface utun5",
          "/sbin/route -q -n add -inet6 8000::/1 -interface utun5"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(macCommands(config(c.interfaceLines, c.peerLines)), c.expected) << c.interfaceLines << c.peerLines;
}

TEST(MacNetworkConfiguration, NamedEndpointPinnedByItsResolvedAddress) {
    auto cfg = config("", "AllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example:51820\n");
    auto commands = macCommands(cfg, "gateway: 192.168.1.1\n",
                                std::vector<std::optional<std::string>>{"198.51.100.7:51820"});
    EXPECT_EQ(commands.back(), "/sbin/route -q -n add -inet 198.51.100.7/32 -gateway 192.168.1.1");
}

TEST(MacNetworkConfiguration, Ipv6EndpointPinnedToTheIpv6Gateway) {
    auto cfg = config("MTU = 1420\n", "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = [fd98::1]:51820\n");
    RecordingRunner runner;
    runner.outputs["/sbin/route -n get -inet6 default"] = "   route to: ::\n    gateway: fe80::1%en0\n  interface: en0\n";
    platform::MacNetworkConfigurator mac(runner);
    configureNetwork(mac, "utun5", cfg, endpointsAsWritten(cfg));
    EXPECT_EQ(runner.commands, (Lines{
                                   "/sbin/ifconfig utun5 mtu 1420",
                                   "/sbin/ifconfig utun5 up",
                                   "/sbin/route -q -n add -inet 0.0.0.0/1 -interface utun5",
                                   "/sbin/route -q -n add -inet 128.0.0.0/1 -interface utun5",
                                   "/sbin/route -q -n add -inet6 ::/1 -interface utun5",
                                   "/sbin/route -q -n add -inet6 8000::/1 -interface utun5",
                                   "/sbin/route -n get -inet6 default",
                                   "/sbin/route -q -n add -inet6 fd98::1/128 -gateway fe80::1%en0",
                               }));
}

// route get's closing table gives the path's MTU; the default route's
// answers when the endpoint's gives none.
TEST(MacNetworkConfiguration, MtuFromThePathTowardTheEndpoint) {
    const auto table = [](const std::string& mtu) {
        return "   route to: 203.0.113.5\n    gateway: 192.168.1.1\n  interface: en0\n"
               " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
               "       0         0         0         0         0         0      " + mtu + "         0 \n";
    };
    struct Case {
        std::string endpointAnswer, defaultAnswer;
        std::optional<std::string> setting;
    } cases[] = {
        {table("1400"), "", "/sbin/ifconfig utun5 mtu 1320"},
        {table("9000"), "", "/sbin/ifconfig utun5 mtu 1420"},
        {"", table("1280"), "/sbin/ifconfig utun5 mtu 1200"},
        {table("x"), "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.outputs["/sbin/route -n get -inet 203.0.113.5"] = c.endpointAnswer;
        runner.outputs["/sbin/route -n get default"] = c.defaultAnswer;
        platform::MacNetworkConfigurator mac(runner);
        const auto cfg = config("", "AllowedIPs = 10.8.0.0/16\nEndpoint = 203.0.113.5:51820\n");
        configureNetwork(mac, "utun5", cfg, endpointsAsWritten(cfg));
        std::optional<std::string> setting;
        for (const auto& command : runner.commands)
            if (command.rfind("/sbin/ifconfig utun5 mtu ", 0) == 0) setting = command;
        EXPECT_EQ(setting, c.setting) << c.endpointAnswer << c.defaultAnswer;
    }
}

TEST(MacNetworkConfiguration, NoGatewayLinePassesEmptyGateway) {
    auto cfg = config("", "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n");
    for (std::string output : {"", "route to: default\n\tinterface: en0\n", "  gateway:\t \n"}) {
        auto commands = macCommands(cfg, output);
        EXPECT_EQ(commands.back(), "/sbin/route -q -n add -inet 203.0.113.5/32 -gateway ") << output;
    }
}

TEST(MacNetworkConfiguration, DnsScript) {
    struct Case {
        std::string dns;
        Lines expectedTail;
    } cases[] = {
        {"DNS = corp.example\n", {"/sbin/ifconfig utun5 up"}},
        {"DNS = 10.0.0.1, 10.0.0.2\n",
         {"/usr/sbin/scutil <<d.init\nd.add ServerAddresses * 10.0.0.1 10.0.0.2\n"
          "set State:/Network/Service/tessaron-utun5/DNS\n"}},
        // Blanks part items as commas do.
        {"DNS = 10.0.0.1, corp.example, fd00::53, a b, c\rd, , x.example\n",
         {"/usr/sbin/scutil <<d.init\nd.add ServerAddresses * 10.0.0.1 fd00::53\n"
          "d.add SearchDomains * corp.example a b x.example\nd.add SupplementalMatchDomains * corp.example a b x.example\n"
          "set State:/Network/Service/tessaron-utun5/DNS\n"}},
        // White space and control or format characters beyond ASCII: NEL, EM SPACE,
        // LINE SEPARATOR, ZERO WIDTH SPACE, BYTE ORDER MARK, IDEOGRAPHIC SPACE.
        {"DNS = 10.0.0.1, a\xC2\x85" "b, a\xE2\x80\x83" "b, a\xE2\x80\xA8" "b, a\xE2\x80\x8B" "b, "
         "a\xEF\xBB\xBF" "b, a\xE3\x80\x80" "b, b\xC3\xBCro.example\n",
         {"/usr/sbin/scutil <<d.init\nd.add ServerAddresses * 10.0.0.1\n"
          "d.add SearchDomains * b\xC3\xBCro.example\nd.add SupplementalMatchDomains * b\xC3\xBCro.example\n"
          "set State:/Network/Service/tessaron-utun5/DNS\n"}},
    };
    for (const auto& c : cases) {
        auto commands = macCommands(config(c.dns, ""));
        EXPECT_EQ(commands.back(), c.expectedTail.back()) << c.dns;
    }

    RecordingRunner runner;
    platform::MacNetworkConfigurator mac(runner);
    teardownNetwork(mac, "utun5");
    EXPECT_EQ(runner.commands, (Lines{"/usr/sbin/scutil <<remove State:/Network/Service/tessaron-utun5/DNS\n"}));
}

TEST(LinuxNetworkConfiguration, CommandsInOrder) {
    RecordingRunner runner;
    TableRoutes routes;
    routes.defaultsV4 = {through("10.99.0.1", "veth0")};
    LogCapture logs;
    platform::LinuxNetworkPaths paths;
    paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
    paths.resolvconf = {"/nonexistent/resolvconf"};
    platform::LinuxNetworkConfigurator lin(runner, routes, logTo, paths);
    auto cfg = config("Address = 10.0.0.2/32, fd00::2/64, 10.0.0.9\nMTU = 1380\nDNS = 10.0.0.1, corp.example\n",
                      "AllowedIPs = 0.0.0.0/0, ::/0, 10.8.1.2/16, fd00:1::5/64\nEndpoint = 203.0.113.5:51820\n");
    configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
    EXPECT_EQ(runner.commands, (Lines{
                                   "/usr/sbin/ip -force -batch - <<"
                                   "address add 10.0.0.2/32 dev utun3\n"
                                   "address add fd00::2/64 dev utun3\n"
                                   "address add 10.0.0.9 dev utun3\n"
                                   "link set dev utun3 mtu 1380\n"
                                   "link set dev utun3 up\n"
                                   "route add 0.0.0.0/1 dev utun3\n"
                                   "route add 128.0.0.0/1 dev utun3\n"
                                   "route replace 203.0.113.5/32 via 10.99.0.1\n"
                                   "route add ::/1 dev utun3\n"
                                   "route add 8000::/1 dev utun3\n"
                                   "route add 10.8.0.0/16 dev utun3\n"
                                   "route add fd00:1::/64 dev utun3\n",
                               }));
    // Without systemd-resolved or resolvconf DNS is left alone, and every
    // bring-up says so for its tunnel.
    configureNetwork(lin, "utun4", cfg, endpointsAsWritten(cfg));
    Lines notices;
    for (const auto& l : logs.lines())
        if (l.error) notices.push_back(l.message);
    EXPECT_EQ(notices, (Lines{
                           "Interface utun3: neither systemd-resolved nor resolvconf is available; its DNS servers were not applied",
                           "Interface utun4: neither systemd-resolved nor resolvconf is available; its DNS servers were not applied",
                       }));
}

// The resolver is the one that runs at each call: systemd-resolved while it
// takes connections on its socket (a file left behind is not enough) and
// resolvectl is there, else the resolvconf interface, which gets the
// tunnel's servers and domains as resolv.conf lines under the tunnel's name,
// first and alone (metric 0, exclusive, as wg-quick hands them over), and
// gives them up at teardown.
TEST(LinuxNetworkConfiguration, DnsThroughTheResolverThatRuns) {
    char dir[] = "/tmp/tessaron-resolvconf-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string notExecutable = std::string(dir) + "/sbin-resolvconf";
    const std::string tool = std::string(dir) + "/resolvconf";
    const std::string resolvectl = std::string(dir) + "/resolvectl";
    std::ofstream(notExecutable) << "";
    std::ofstream(tool) << "";
    std::ofstream(resolvectl) << "";
    ::chmod(notExecutable.c_str(), 0644);
    ::chmod(tool.c_str(), 0755);
    ::chmod(resolvectl.c_str(), 0755);
    const std::string socketPath = std::string(dir) + "/io.systemd.Resolve";
    const std::string added = " -a utun3 -m 0 -x <<nameserver 10.0.0.1\nnameserver fd00::53\nsearch corp.example --interface=eth0\n";

    enum class Resolved { absent, stale, runs, runsWithoutResolvectl };
    struct Case {
        const char* name;
        Resolved resolved;
        std::vector<std::string> candidates;
        std::optional<std::string> failure; // resolvconf's standard error when it fails
        Lines commands;
        Lines errors;
    } cases[] = {
        {"resolvconf, the first executable candidate", Resolved::absent, {"/nonexistent/resolvconf", notExecutable, tool},
         std::nullopt, {tool + added, tool + " -a utun3 -m 0 -x <<nameserver 10.0.0.1\n", tool + " -d utun3 -f"}, {}},
        {"resolvconf refuses", Resolved::absent, {tool}, "resolvconf: signature mismatch\n",
         {tool + added, tool + " -a utun3 -m 0 -x <<nameserver 10.0.0.1\n", tool + " -d utun3 -f"},
         {"Interface utun3: " + tool + " ended with status 1; its DNS servers were not applied"}},
        {"a socket file systemd-resolved left behind", Resolved::stale, {tool}, std::nullopt,
         {tool + added, tool + " -a utun3 -m 0 -x <<nameserver 10.0.0.1\n", tool + " -d utun3 -f"}, {}},
        {"systemd-resolved without resolvectl", Resolved::runsWithoutResolvectl, {tool}, std::nullopt,
         {tool + added, tool + " -a utun3 -m 0 -x <<nameserver 10.0.0.1\n", tool + " -d utun3 -f"}, {}},
        {"systemd-resolved", Resolved::runs, {tool}, std::nullopt,
         {resolvectl + " dns utun3 10.0.0.1 fd00::53", resolvectl + " -- domain utun3 corp.example --interface=eth0",
          resolvectl + " dns utun3 10.0.0.1", resolvectl + " revert utun3"},
         {}},
        {"neither", Resolved::stale, {notExecutable}, std::nullopt, {},
         {"Interface utun3: neither systemd-resolved nor resolvconf is available; its DNS servers were not applied",
          "Interface utun3: neither systemd-resolved nor resolvconf is available; its DNS servers were not applied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ListeningSocket> socket;
        if (c.resolved != Resolved::absent) {
            socket.emplace(socketPath);
            ASSERT_TRUE(socket->listening());
            if (c.resolved == Resolved::stale) socket->close();
        }
        RecordingRunner runner;
        if (c.failure) runner.outputs[tool + added] = *c.failure;
        LogCapture logs;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = socketPath;
        paths.resolvectl = c.resolved == Resolved::runsWithoutResolvectl ? "/nonexistent/resolvectl" : resolvectl;
        paths.resolvconf = c.candidates;
        platform::LinuxNetworkConfigurator lin(runner, logTo, paths);
        lin.setDns("utun3", {"10.0.0.1", "fd00::53"}, {"corp.example", "--interface=eth0"});
        lin.setDns("utun3", {"10.0.0.1"}, {});
        lin.removeDns("utun3");
        EXPECT_EQ(runner.commands, c.commands);
        Lines errors;
        for (const auto& l : logs.lines())
            if (l.error) errors.push_back(l.message);
        EXPECT_EQ(errors, c.errors);
        socket.reset();
        ::unlink(socketPath.c_str());
    }
    ::unlink(notExecutable.c_str());
    ::unlink(tool.c_str());
    ::unlink(resolvectl.c_str());
    ::rmdir(dir);
}

// Start-up asks resolvconf for the entries of tunnel interfaces and removes
// those whose interface does not exist; nothing else is removed, and a
// resolvconf that cannot list them removes nothing. Where it held tunnel
// entries or wrote resolv.conf, resolv.conf is then brought in line with its
// entries (a removal cut off half-way leaves the file behind them); a
// resolv.conf another tool writes is left alone.
TEST(LinuxNetworkConfiguration, OrphanedEntriesAreRemoved) {
    char dir[] = "/tmp/tessaron-resolvconf-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string tool = std::string(dir) + "/resolvconf";
    std::ofstream(tool) << "";
    ::chmod(tool.c_str(), 0755);
    const std::string resolvConf = std::string(dir) + "/resolv.conf";
    struct Case {
        std::string listed, resolvConf;
        Lines commands;
        Lines removed;
    } cases[] = {
        {"utun97 utun98 \nlo\nutun\n", "nameserver 192.0.2.53\n",
         {tool + " -i utun*", tool + " -d utun97 -f", tool + " -d utun98 -f", tool + " -u"},
         {"utun97", "utun98"}},
        {"", "nameserver 192.0.2.53\n", {tool + " -i utun*"}, {}},
        {"eth0.dhclient wg0 utun9/x", "# written by hand\nnameserver 192.0.2.53\n", {tool + " -i utun*"}, {}},
        {"", "# Generated by resolvconf\nnameserver 10.77.0.1\n", {tool + " -i utun*", tool + " -u"}, {}},
        {"eth0.dhclient", "# Dynamic resolv.conf(5) file for glibc resolver(3) generated by resolvconf(8)\n",
         {tool + " -i utun*", tool + " -u"}, {}},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.outputs[tool + " -i utun*"] = c.listed;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        paths.resolvconf = {tool};
        paths.resolvConf = resolvConf;
        std::ofstream(resolvConf) << c.resolvConf;
        platform::LinuxNetworkConfigurator lin(runner, logTo, paths);
        EXPECT_EQ(lin.removeOrphanedDns("utun"), c.removed) << c.listed;
        EXPECT_EQ(runner.commands, c.commands) << c.listed;
    }
    ::unlink(resolvConf.c_str());
    ::unlink(tool.c_str());
    ::rmdir(dir);
}

TEST(LinuxNetworkConfiguration, PrefixesReachIpInDecimal) {
    struct Case {
        const char* item;
        const char* address;
        const char* route;
    } cases[] = {
        {"10.0.0.2/010", "address add 10.0.0.2/10", "route add 10.0.0.0/10"},
        {"10.0.0.2/030", "address add 10.0.0.2/30", "route add 10.0.0.0/30"},
        {"10.0.0.2/0", "address add 10.0.0.2/0", nullptr},
        {"10.0.0.2/000", "address add 10.0.0.2/0", nullptr},
        {"10.0.0.2/32", "address add 10.0.0.2/32", "route add 10.0.0.2/32"},
        {"10.0.0.2", "address add 10.0.0.2", "route add 10.0.0.2"},
        {"fd00::2/070", "address add fd00::2/70", "route add fd00::/70"},
        {"fd00::2/064", "address add fd00::2/64", "route add fd00::/64"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        const auto item = acceptedIpItem(c.item);
        ASSERT_TRUE(item) << c.item;
        lin.configureInterface("utun3", {{platform::InterfaceSetting::Kind::address, *item}});
        EXPECT_EQ(runner.commands, Lines{batch + std::string(c.address) + " dev utun3\n"}) << c.item;
        if (!c.route) continue;
        runner.commands.clear();
        lin.configureInterface("utun3", {{platform::InterfaceSetting::Kind::route, *item}});
        EXPECT_EQ(runner.commands, Lines{batch + std::string(c.route) + " dev utun3\n"}) << c.item;
    }
}

// A route the interface's own addresses already give (their connected
// prefix) is left out, as wg-quick leaves it out: the kernel would refuse it
// as a repeat, and an error line must mean an error. An IPv4 address of one
// host or with prefix 0 gives no route of its own; an IPv6 one always does.
TEST(LinuxNetworkConfiguration, RoutesTheAddressesAlreadyGiveAreLeftOut) {
    struct Case {
        std::string addresses;
        std::string allowedIps;
        Lines routes;
    } cases[] = {
        {"10.77.0.2/24", "10.77.0.0/24", {}},
        {"10.77.0.2/24", "10.77.0.128/25, 10.77.0.9/32", {}},
        {"10.77.0.2/24", "10.77.0.0/16, 10.78.0.0/24", {"route add 10.77.0.0/16", "route add 10.78.0.0/24"}},
        {"10.77.0.2/32", "10.77.0.2/32, 10.77.0.0/24", {"route add 10.77.0.2/32", "route add 10.77.0.0/24"}},
        {"10.77.0.2", "10.77.0.2/32", {"route add 10.77.0.2/32"}},
        {"10.77.0.2/24, fd77::2/64", "fd77::/64, fd77::1/128, 10.77.0.0/24", {}},
        {"fd77::2/128", "fd77::2/128, fd77::/64", {"route add fd77::/64"}},
        {"fd77::2/64", "fd78::/64, 10.77.0.0/24", {"route add fd78::/64", "route add 10.77.0.0/24"}},
        // An IPv4 address with prefix 0 brings no route; an IPv6 one brings
        // the default route, and the halves stay all the same.
        {"10.77.0.2/0", "0.0.0.0/0, 10.77.0.0/24",
         {"route add 0.0.0.0/1", "route add 128.0.0.0/1", "route add 10.77.0.0/24"}},
        {"fd77::2/0", "::/0, fd78::/64", {"route add ::/1", "route add 8000::/1"}},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        const auto cfg = config("Address = " + c.addresses + "\nMTU = 1420\n", "AllowedIPs = " + c.allowedIps + "\n");
        configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
        ASSERT_FALSE(runner.commands.empty()) << c.addresses;
        Lines routes;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("route add ", 0) == 0) routes.push_back(line.substr(0, line.size() - std::string(" dev utun3").size()));
        EXPECT_EQ(routes, c.routes) << c.addresses << " / " << c.allowedIps;
    }
}

// The kernel refuses a route it holds already, and a refused route fails
// the tunnel: an allowed IP that repeats an earlier one, in the same peer or
// another, as a host written with bits beyond its prefix or as a half of a
// default route, is routed once.
TEST(LinuxNetworkConfiguration, EachNetworkIsRoutedOnce) {
    struct Case {
        std::string peers;
        Lines routes;
    } cases[] = {
        {"AllowedIPs = 10.8.0.0/16, 10.8.0.0/16\n", {"route add 10.8.0.0/16"}},
        {"AllowedIPs = 10.8.0.0/16, 10.8.1.1/16, 10.8.1.0/24\n", {"route add 10.8.0.0/16", "route add 10.8.1.0/24"}},
        {"AllowedIPs = 0.0.0.0/1, 0.0.0.0/0\n", {"route add 0.0.0.0/1", "route add 128.0.0.0/1"}},
        {"AllowedIPs = fd00:1::/64\n[Peer]\nPublicKey = //////////////////////////////////////////8=\n"
         "AllowedIPs = fd00:1::9/64, ::/0, 8000::/1\n",
         {"route add fd00:1::/64", "route add ::/1", "route add 8000::/1"}},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        const auto cfg = config("Address = 10.77.0.2/32\nMTU = 1420\n", c.peers);
        configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
        ASSERT_FALSE(runner.commands.empty()) << c.peers;
        Lines routes;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("route add ", 0) == 0) routes.push_back(line.substr(0, line.size() - std::string(" dev utun3").size()));
        EXPECT_EQ(routes, c.routes) << c.peers;
    }
}

// With ::/0 in the tunnel an IPv6 endpoint is pinned to the IPv6 default
// gateway, as an IPv4 one is with 0.0.0.0/0: else the tunnel's own packets
// would be sent into it. A named endpoint is pinned by the address the set
// request carried. The gateway's device goes with it, since IPv6 gateways
// are often link-local.
TEST(LinuxNetworkConfiguration, Ipv6EndpointIsPinnedWhenAllIpv6IsRouted) {
    struct Case {
        std::string allowedIps;
        std::string endpoint;                     // as the set request wrote it
        std::vector<RoutePath> defaultRoutes;     // the IPv6 default routes, each next hop one
        std::optional<std::string> pin;           // the batch's host route
    } cases[] = {
        {"0.0.0.0/0, ::/0", "[fd98::1]:51820", {through("fd99::1", "veth-c")},
         "route replace fd98::1/128 via fd99::1 dev veth-c"},
        {"::/0", "[fd98::7]:51820", {through("fe80::1", "eth0"), through("fe80::2", "eth1")},
         "route replace fd98::7/128 via fe80::1 dev eth0"},
        {"::/0", "[fd98::1]:51820", {through(std::nullopt, "ppp1"), through("fe80::1", "eth0")},
         "route replace fd98::1/128 via fe80::1 dev eth0"},
        // Reached directly: nothing to pin.
        {"::/0", "[fd98::1]:51820", {}, std::nullopt},
        {"::/0", "[fd98::1]:51820", {through(std::nullopt, "ppp0")}, std::nullopt},
        // A device name that would part the batch line is no device to pin to.
        {"::/0", "[fd98::1]:51820", {through("fe80::1", "eth0 up")}, std::nullopt},
        // Only what the tunnel takes needs pinning.
        {"0.0.0.0/0", "[fd98::1]:51820", {through("fd99::1", "veth-c")}, std::nullopt},
        {"::/0", "203.0.113.5:51820", {through("fd99::1", "veth-c")}, std::nullopt},
        // A link-local endpoint keeps its own zone's route.
        {"::/0", "[fe80::9%eth0]:51820", {through("fd99::1", "veth-c")}, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        TableRoutes routes;
        routes.defaultsV6 = c.defaultRoutes;
        routes.defaultsV4 = {through("10.99.0.1", "veth-c")};
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, routes, nullptr, paths);
        const auto cfg = config("Address = 10.77.0.2/32, fd77::2/128\nMTU = 1420\n",
                                "AllowedIPs = " + c.allowedIps + "\nEndpoint = vpn.example:51820\n");
        configureNetwork(lin, "utun3", cfg, {c.endpoint});
        ASSERT_FALSE(runner.commands.empty());
        std::optional<std::string> pin;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("route replace ", 0) == 0 && line.find("/128 ") != std::string::npos) pin = line;
        EXPECT_EQ(pin, c.pin) << c.allowedIps << " " << c.endpoint << " " << c.defaultRoutes.size();
    }
}

// Without an MTU in the profile the tunnel's packets must fit the path
// toward its endpoints whole: that path's MTU (the route's, else its
// device's) less 80, as wg-quick reckons it, and never above wireguard-go's
// 1420. Without a known path wireguard-go keeps its own.
TEST(LinuxNetworkConfiguration, MtuFollowsThePathTowardTheEndpoints) {
    const RoutePath viaNarrow = through("10.99.0.1", "veth-c", 1400);
    struct Case {
        std::string mtuLine;                        // of the profile
        std::string endpoints;                      // the peers' Endpoint lines, as the set request wrote them
        std::map<std::string, RoutePath> toward;    // the routes toward them
        std::vector<RoutePath> defaults;            // the IPv4 default routes
        Lines asked;                                // the destinations looked up
        std::optional<std::string> setting;         // the link's MTU line
    } cases[] = {
        {"", "203.0.113.5:51820", {{"203.0.113.5", viaNarrow}}, {viaNarrow}, {"203.0.113.5"},
         "link set dev utun3 mtu 1320"},
        {"", "[fd98::1]:51820", {{"fd98::1", through("fd99::1", "eth1", 9000)}}, {}, {"fd98::1"},
         "link set dev utun3 mtu 1420"},
        // The route's own MTU (a learnt one too) before its device's.
        {"", "203.0.113.5:51820", {{"203.0.113.5", through("10.99.0.1", "eth1", 9000, 1300)}}, {}, {"203.0.113.5"},
         "link set dev utun3 mtu 1220"},
        // The largest of the endpoints' paths, as wg-quick takes it.
        {"", "203.0.113.5:51820\n198.51.100.7:51820",
         {{"203.0.113.5", viaNarrow}, {"198.51.100.7", through("10.98.0.1", "eth2", 1500)}}, {},
         {"203.0.113.5", "198.51.100.7"}, "link set dev utun3 mtu 1420"},
        // An endpoint given twice is looked up once.
        {"", "203.0.113.5:51820\n203.0.113.5:51821", {{"203.0.113.5", viaNarrow}}, {}, {"203.0.113.5"},
         "link set dev utun3 mtu 1320"},
        // No route toward the endpoint, or none whose MTU is known, or a
        // name not looked up: the first default route's path.
        {"", "203.0.113.5:51820", {}, {viaNarrow, through("10.98.0.1", "eth2", 1500)}, {"203.0.113.5"},
         "link set dev utun3 mtu 1320"},
        {"", "203.0.113.5:51820", {{"203.0.113.5", through(std::nullopt, std::nullopt)}}, {viaNarrow},
         {"203.0.113.5"}, "link set dev utun3 mtu 1320"},
        {"", "vpn.example:51820", {}, {through("10.99.0.1", "veth-c", 1400, 1280)}, {},
         "link set dev utun3 mtu 1200"},
        {"", "203.0.113.5:51820", {}, {}, {"203.0.113.5"}, std::nullopt},
        {"MTU = 1500\n", "203.0.113.5:51820", {}, {}, {}, "link set dev utun3 mtu 1500"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        TableRoutes routes;
        routes.toward = c.toward;
        routes.defaultsV4 = c.defaults;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, routes, nullptr, paths);
        std::string peers, endpointLines = c.endpoints + "\n";
        std::vector<std::optional<std::string>> resolved;
        for (size_t at = 0, end; (end = endpointLines.find('\n', at)) != std::string::npos; at = end + 1) {
            resolved.push_back(endpointLines.substr(at, end - at));
            peers += "[Peer]\nPublicKey = " + key + "\nAllowedIPs = 10.1.0.0/24\n";
        }
        const auto cfg = WireGuardConfig::parse("[Interface]\nPrivateKey = " + key + "\nAddress = 10.77.0.2/32\n" +
                                                c.mtuLine + peers);
        configureNetwork(lin, "utun3", cfg, resolved);
        ASSERT_EQ(runner.commands.size(), 1u);
        EXPECT_EQ(routes.asked, c.asked) << c.endpoints;
        std::optional<std::string> setting;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.find(" mtu ") != std::string::npos) setting = line;
        EXPECT_EQ(setting, c.setting) << c.endpoints << " / " << c.defaults.size() << " default routes";
    }
}

// However many routes a profile holds, its tunnel costs the same few
// processes: the routes reach the kernel through one run of ip.
TEST(LinuxNetworkConfiguration, RoutesCostNoProcessEach) {
    for (const int routes : {1, 2000}) {
        std::string allowed = "10.8.0.0/16";
        for (int i = 1; i < routes; ++i)
            allowed += ", 10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
        const auto cfg = config("Address = 10.0.0.2/32\n", "AllowedIPs = " + allowed + "\nEndpoint = 203.0.113.5:51820\n");
        RecordingRunner runner;
        TableRoutes table;
        table.defaultsV4 = {through("10.99.0.1", "veth-c", 1400)};
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, table, nullptr, paths);
        configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
        // The path's MTU read from the routing table, then the interface's
        // settings in one run.
        ASSERT_EQ(runner.commands.size(), 1u) << routes << " routes";
        size_t routeLines = 0;
        for (size_t at = runner.commands[0].find("\nroute add "); at != std::string::npos;
             at = runner.commands[0].find("\nroute add ", at + 1))
            ++routeLines;
        EXPECT_EQ(routeLines, static_cast<size_t>(routes));
    }
}

// A bring-up asks the path's MTU and the default gateways of the routing
// socket: the only process it starts is the one run of ip that applies the
// interface's settings, pins included. Measured against the real kernel in a
// namespace of the test's own, whose underlay has MTU 1400.
TEST(LinuxNetworkConfiguration, ABringUpStartsOneProcess) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    test::TestNetworkNamespace ns("oneproc");
    ASSERT_TRUE(ns.created());
    for (const auto& command : std::vector<Lines>{
             {"link", "add", "under0", "mtu", "1400", "type", "veth", "peer", "name", "under1"},
             {"link", "set", "under0", "up"},
             {"link", "set", "under1", "up"},
             {"address", "add", "10.99.0.2/24", "dev", "under0"},
             {"address", "add", "fd99::2/64", "dev", "under0", "nodad"},
             {"route", "add", "default", "via", "10.99.0.1"},
             {"route", "add", "default", "via", "fd99::1", "dev", "under0"},
         })
        ASSERT_TRUE(ns.ip(command));
    const auto cfg = WireGuardConfig::parse("[Interface]\nPrivateKey = " + key + "\nAddress = 10.77.0.2/32\n" +
                                            "[Peer]\nPublicKey = " + key +
                                            "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n"
                                            "[Peer]\nPublicKey = " + key +
                                            "\nAllowedIPs = ::/0\nEndpoint = [fd98::1]:51820\n");
    const Lines commands = ns.inNamespace([&] {
        RecordingRunner runner;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
        return runner.commands;
    });
    EXPECT_EQ(commands, (Lines{batch +
                               "address add 10.77.0.2/32 dev utun3\n"
                               "link set dev utun3 mtu 1320\n"
                               "link set dev utun3 up\n"
                               "route add 0.0.0.0/1 dev utun3\n"
                               "route add 128.0.0.0/1 dev utun3\n"
                               "route replace 203.0.113.5/32 via 10.99.0.1\n"
                               "route add ::/1 dev utun3\n"
                               "route add 8000::/1 dev utun3\n"
                               "route replace fd98::1/128 via fd99::1 dev under0\n"}));
}

// Each setting is tried whatever became of the one before; what the kernel
// refused is told in one line, by count and by the first refused.
TEST(LinuxNetworkConfiguration, RefusedSettingsAreNamedInOneLine) {
    using Kind = platform::InterfaceSetting::Kind;
    const std::vector<platform::InterfaceSetting> settings{
        {Kind::address, *acceptedIpItem("10.0.0.2/32")},
        {Kind::up, {}, 0},
        {Kind::route, *acceptedIpItem("10.8.0.0/16")},
        {Kind::route, *acceptedIpItem("10.9.0.0/16")},
        {Kind::route, *acceptedIpItem("fd00:1::/64")},
    };
    const std::string script = batch +
                               "address add 10.0.0.2/32 dev utun3\nlink set dev utun3 up\n"
                               "route add 10.8.0.0/16 dev utun3\nroute add 10.9.0.0/16 dev utun3\n"
                               "route add fd00:1::/64 dev utun3\n";
    struct Case {
        std::optional<std::string> errorOutput; // none: ip succeeds
        std::optional<std::string> line;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"RTNETLINK answers: File exists\nCommand failed -:3\nError: Invalid prefix.\nCommand failed -:5\n",
         "Interface utun3: 2 of 5 settings refused, the first: route add 10.8.0.0/16 dev utun3"},
        {"Command failed -:99\n", "Interface utun3: 1 of 5 settings refused"},
        {"", "Interface utun3: ip ended with status 1 while applying 5 settings"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        if (c.errorOutput) runner.outputs[script] = *c.errorOutput;
        LogCapture logs;
        platform::LinuxNetworkConfigurator lin(runner, logTo, {});
        lin.configureInterface("utun3", settings);
        EXPECT_EQ(runner.commands, Lines{script});
        const auto lines = logs.lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << *c.line;
        EXPECT_TRUE(lines[0].error);
        EXPECT_EQ(lines[0].message, *c.line);
    }
}

// ip names each line it could not apply; a refused address or route of the
// profile is the tunnel's failure, named in profile terms, and its DNS is
// not set. A refused MTU, link state or endpoint pin is only logged; a
// failure ip does not place counts as every setting refused.
TEST(LinuxNetworkConfiguration, ARefusedAddressOrRouteIsTheTunnelsFailure) {
    const auto cfg = config("Address = 10.0.0.2/32, fd00::2/64\nMTU = 1380\nDNS = 10.0.0.1\n",
                            "AllowedIPs = 0.0.0.0/0, 10.8.1.2/16\nEndpoint = 203.0.113.5:51820\n");
    const std::string head = "address add 10.0.0.2/32 dev utun3\naddress add fd00::2/64 dev utun3\n"
                             "link set dev utun3 mtu 1380\nlink set dev utun3 up\n"
                             "route add 0.0.0.0/1 dev utun3\nroute add 128.0.0.0/1 dev utun3\n";
    const std::string tail = "route add 10.8.0.0/16 dev utun3\n";
    const std::string pin = "route replace 203.0.113.5/32 via 10.99.0.1\n";
    struct Case {
        bool gateway;      // without one the endpoint gets no pin, and the lines after it move up
        std::string failed; // ip's standard error; empty: it succeeds
        std::optional<std::string> refusal;
    } cases[] = {
        {true, "", std::nullopt},
        {true, "Error: IPv6 is disabled on this device.\nCommand failed -:2\n", "the system refused its address fd00::2/64"},
        {true, "RTNETLINK answers: File exists\nCommand failed -:8\n", "the system refused its route 10.8.1.2/16"},
        {false, "RTNETLINK answers: File exists\nCommand failed -:7\n", "the system refused its route 10.8.1.2/16"},
        {true, "Command failed -:3\nCommand failed -:6\n", "the system refused its route 128.0.0.0/1"},
        {true, "Command failed -:3\nCommand failed -:4\nCommand failed -:7\n", std::nullopt},
        {true, "Segmentation fault\n", "the system refused its address 10.0.0.2/32"},
        {true, "Command failed -:99\n", "the system refused its address 10.0.0.2/32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failed);
        RecordingRunner runner;
        TableRoutes routes;
        if (c.gateway) routes.defaultsV4 = {through("10.99.0.1", "veth0")};
        const std::string script = batch + head + (c.gateway ? pin : "") + tail;
        if (!c.failed.empty()) runner.outputs[script] = c.failed;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        paths.resolvconf = {"/usr/bin/true"};
        platform::LinuxNetworkConfigurator lin(runner, routes, nullptr, paths);
        EXPECT_EQ(configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg)), c.refusal);
        EXPECT_EQ(std::count(runner.commands.begin(), runner.commands.end(), script), 1);
        const bool dnsSet = std::count(runner.commands.begin(), runner.commands.end(),
                                       "/usr/bin/true -a utun3 -m 0 -x <<nameserver 10.0.0.1\n") == 1;
        EXPECT_EQ(dnsSet, !c.refusal);
    }
}

// Below 1280 the kernel takes IPv6 off the interface, silently for an
// address given before the MTU: a tunnel with IPv6 to carry is refused
// before anything is applied, whether the MTU is the profile's or the
// path's less WireGuard's overhead.
TEST(LinuxNetworkConfiguration, AnMtuThatLeavesNoIpv6IsRefusedBeforeAnythingIsApplied) {
    struct Case {
        std::string addresses, mtu, allowed;
        std::optional<RoutePath> pathRoute;
        std::optional<std::string> refusal;
    } cases[] = {
        {"10.0.0.2/32, fd00::2/64", "MTU = 576\n", "fd00::/64", std::nullopt,
         "its MTU 576 leaves no IPv6 for its address fd00::2/64 (IPv6 needs at least 1280)"},
        {"10.0.0.2/32", "MTU = 1279\n", "10.8.0.0/16, ::/0", std::nullopt,
         "its MTU 1279 leaves no IPv6 for its route ::/1 (IPv6 needs at least 1280)"},
        {"10.0.0.2/32, fd00::2/64", "", "10.8.0.0/16", through("10.99.0.1", "eth0", std::nullopt, 1300),
         "its MTU 1220 leaves no IPv6 for its address fd00::2/64 (IPv6 needs at least 1280)"},
        {"10.0.0.2/32", "MTU = 576\n", "10.8.0.0/16, 0.0.0.0/0", std::nullopt, std::nullopt},
        {"fd00::2/64", "MTU = 1280\n", "fd00::/64", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses + " " + c.mtu + c.allowed);
        RecordingRunner runner;
        TableRoutes routes;
        if (c.pathRoute) routes.toward["203.0.113.5"] = *c.pathRoute;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, routes, nullptr, paths);
        const auto cfg = config("Address = " + c.addresses + "\n" + c.mtu + "DNS = 10.0.0.1\n",
                                "AllowedIPs = " + c.allowed + "\nEndpoint = 203.0.113.5:51820\n");
        EXPECT_EQ(configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg)), c.refusal);
        const bool applied = std::any_of(runner.commands.begin(), runner.commands.end(),
                                         [](const std::string& l) { return l.rfind(batch, 0) == 0; });
        EXPECT_EQ(applied, !c.refusal);
    }
}

// On macOS each setting is its own command; one that ends other than with
// status 0 is that setting refused.
TEST(MacNetworkConfiguration, ACommandThatFailsIsItsSettingRefused) {
    struct FailingRunner : RecordingRunner {
        std::string failing;
        int run(const std::string& path, const std::vector<std::string>& args) override {
            RecordingRunner::run(path, args);
            return line(path, args) == failing ? 1 : 0;
        }
    };
    const auto cfg = config("Address = 10.0.0.2/32\n", "AllowedIPs = 10.8.0.0/16, fd00:1::/64\n");
    struct Case {
        std::string failing;
        std::optional<std::string> refusal;
    } cases[] = {
        {"", std::nullopt},
        {"/sbin/route -q -n add -inet6 fd00:1::/64 -interface utun5", "the system refused its route fd00:1::/64"},
        {"/sbin/ifconfig utun5 inet 10.0.0.2/32 10.0.0.2 alias", "the system refused its address 10.0.0.2/32"},
        {"/sbin/ifconfig utun5 up", std::nullopt},
    };
    for (const auto& c : cases) {
        FailingRunner runner;
        runner.failing = c.failing;
        platform::MacNetworkConfigurator mac(runner);
        EXPECT_EQ(configureNetwork(mac, "utun5", cfg, endpointsAsWritten(cfg)), c.refusal) << c.failing;
    }
}

TEST(LinuxNetworkConfiguration, DefaultGatewayAndDns) {
    char dir[] = "/tmp/tessaron-resolved-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string socketPath = std::string(dir) + "/io.systemd.Resolve";
    const std::string resolvectl = std::string(dir) + "/resolvectl";
    std::ofstream(resolvectl) << "";
    ::chmod(resolvectl.c_str(), 0755);
    ListeningSocket resolved(socketPath);
    ASSERT_TRUE(resolved.listening());
    RecordingRunner runner;
    TableRoutes routes;
    platform::LinuxNetworkPaths paths;
    paths.resolvedSocket = socketPath;
    paths.resolvectl = resolvectl;
    platform::LinuxNetworkConfigurator lin(runner, routes, nullptr, paths);

    struct Case {
        std::vector<RoutePath> defaults;
        std::optional<std::string> gateway;
    } cases[] = {
        {{through("192.168.1.1", "eth0")}, "192.168.1.1"},
        {{through(std::nullopt, "ppp0"), through("10.0.0.1", "eth1")}, "10.0.0.1"},
        {{through(std::nullopt, "eth0")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        routes.defaultsV4 = c.defaults;
        EXPECT_EQ(lin.defaultGatewayV4(), c.gateway) << c.defaults.size();
    }
    EXPECT_TRUE(runner.commands.empty());

    routes.defaultsV4.clear();
    // No gateway: the endpoint is reached directly, and no ip runs to pin it.
    lin.configureInterface("utun3", {{platform::InterfaceSetting::Kind::hostRoute, *acceptedIpItem("203.0.113.5")}});
    lin.setDns("utun3", {"10.0.0.1", "fd00::53"}, {"corp.example", "--interface=eth0", "-h"});
    lin.setDns("utun3", {"10.0.0.1"}, {});
    lin.removeDns("utun3");
    EXPECT_EQ(runner.commands, (Lines{
                                   resolvectl + " dns utun3 10.0.0.1 fd00::53",
                                   resolvectl + " -- domain utun3 corp.example --interface=eth0 -h",
                                   resolvectl + " dns utun3 10.0.0.1",
                                   resolvectl + " revert utun3",
                               }));
    resolved.close();
    ::unlink(socketPath.c_str());
    ::unlink(resolvectl.c_str());
    ::rmdir(dir);
}

TEST(ToolRunner, MissingProgramLogsEachCommand) {
    LogCapture logs;
    ToolRunner runner;
    EXPECT_EQ(runner.run("/nonexistent/route", {"-q", "-n", "add"}), -1);
    EXPECT_EQ(runner.runCapturing("/nonexistent/route", {"-n", "get", "default"}), "");
    runner.runWithStdin("/nonexistent/scutil", "d.init\n");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].error);
    EXPECT_EQ(lines[0].message, "exec /nonexistent/route -q -n add failed: No such file or directory");
    EXPECT_EQ(lines[1].message, "exec /nonexistent/scutil (stdin) failed: No such file or directory");
}

TEST(ToolRunner, FedProgramsStatusAndErrors) {
    LogCapture logs;
    ToolRunner runner;
    const auto fed = runner.runFed("/bin/sh", {"-c", "read line; echo \"$line refused\" >&2; exit 2"}, "route\n");
    EXPECT_TRUE(fed.started);
    EXPECT_EQ(fed.status, 2);
    EXPECT_EQ(fed.errorOutput, "route refused\n");
    const auto missing = runner.runFed("/nonexistent/ip", {"-force", "-batch", "-"}, "link set dev utun3 up\n");
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.status, -1);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message, "exec /nonexistent/ip -force -batch - failed: No such file or directory");
}

TEST(ToolRunner, StatusOutputAndInput) {
    ToolRunner runner;
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_EQ(runner.runCapturing("/bin/echo", {"gateway:", "10.0.0.1"}), "gateway: 10.0.0.1\n");
    // A reader that exits before taking its input ends no one but itself.
    runner.runWithStdin("/bin/true", std::string(1 << 20, 'x'));
}

} // namespace
