#include "tunnel/NetworkConfiguration.h"

#include "RecordingRunner.h"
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
    runner.outputs["/usr/sbin/ip -4 route show default"] = "default via 10.99.0.1 dev veth0 proto static\n";
    LogCapture logs;
    platform::LinuxNetworkPaths paths;
    paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
    paths.resolvconf = {"/nonexistent/resolvconf"};
    platform::LinuxNetworkConfigurator lin(runner, logTo, paths);
    auto cfg = config("Address = 10.0.0.2/32, fd00::2/64, 10.0.0.9\nMTU = 1380\nDNS = 10.0.0.1, corp.example\n",
                      "AllowedIPs = 0.0.0.0/0, ::/0, 10.8.1.2/16, fd00:1::5/64\nEndpoint = 203.0.113.5:51820\n");
    configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
    EXPECT_EQ(runner.commands, (Lines{
                                   "/usr/sbin/ip -4 route show default",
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
// resolvconf that cannot list them removes nothing. resolv.conf is then
// brought in line with the entries.
TEST(LinuxNetworkConfiguration, OrphanedEntriesAreRemoved) {
    char dir[] = "/tmp/tessaron-resolvconf-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string tool = std::string(dir) + "/resolvconf";
    std::ofstream(tool) << "";
    ::chmod(tool.c_str(), 0755);
    struct Case {
        std::string listed;
        Lines commands;
        Lines removed;
    } cases[] = {
        {"utun97 utun98 \nlo\nutun\n",
         {tool + " -i utun*", tool + " -d utun97 -f", tool + " -d utun98 -f", tool + " -u"},
         {"utun97", "utun98"}},
        {"", {tool + " -i utun*", tool + " -u"}, {}},
        {"eth0.dhclient wg0 utun9/x", {tool + " -i utun*", tool + " -u"}, {}},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.outputs[tool + " -i utun*"] = c.listed;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        paths.resolvconf = {tool};
        platform::LinuxNetworkConfigurator lin(runner, logTo, paths);
        EXPECT_EQ(lin.removeOrphanedDns("utun"), c.removed) << c.listed;
        EXPECT_EQ(runner.commands, c.commands) << c.listed;
    }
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

// With ::/0 in the tunnel an IPv6 endpoint is pinned to the IPv6 default
// gateway, as an IPv4 one is with 0.0.0.0/0: else the tunnel's own packets
// would be sent into it. A named endpoint is pinned by the address the set
// request carried. The gateway's device goes with it, since IPv6 gateways
// are often link-local.
TEST(LinuxNetworkConfiguration, Ipv6EndpointIsPinnedWhenAllIpv6IsRouted) {
    struct Case {
        std::string allowedIps;
        std::string endpoint;                     // as the set request wrote it
        std::string defaultRoutes;                // ip -6 route show default
        std::optional<std::string> pin;           // the batch's host route
    } cases[] = {
        {"0.0.0.0/0, ::/0", "[fd98::1]:51820", "default via fd99::1 dev veth-c metric 1024 pref medium\n",
         "route replace fd98::1/128 via fd99::1 dev veth-c"},
        {"::/0", "[fd98::7]:51820", "default proto ra metric 1024 expires 1798sec pref medium\n"
                                    "\tnexthop via fe80::1 dev eth0 weight 1\n",
         "route replace fd98::7/128 via fe80::1 dev eth0"},
        {"::/0", "[fd98::1]:51820", "default via fe80::1 dev eth0 proto ra\n", "route replace fd98::1/128 via fe80::1 dev eth0"},
        // Reached directly: nothing to pin.
        {"::/0", "[fd98::1]:51820", "", std::nullopt},
        {"::/0", "[fd98::1]:51820", "default dev ppp0 metric 1024\n", std::nullopt},
        // Only what the tunnel takes needs pinning.
        {"0.0.0.0/0", "[fd98::1]:51820", "default via fd99::1 dev veth-c\n", std::nullopt},
        {"::/0", "203.0.113.5:51820", "default via fd99::1 dev veth-c\n", std::nullopt},
        // A link-local endpoint keeps its own zone's route.
        {"::/0", "[fe80::9%eth0]:51820", "default via fd99::1 dev veth-c\n", std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.outputs["/usr/sbin/ip -6 route show default"] = c.defaultRoutes;
        runner.outputs["/usr/sbin/ip -4 route show default"] = "default via 10.99.0.1 dev veth-c\n";
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        const auto cfg = config("Address = 10.77.0.2/32, fd77::2/128\nMTU = 1420\n",
                                "AllowedIPs = " + c.allowedIps + "\nEndpoint = vpn.example:51820\n");
        configureNetwork(lin, "utun3", cfg, {c.endpoint});
        ASSERT_FALSE(runner.commands.empty());
        std::optional<std::string> pin;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("route replace ", 0) == 0 && line.find("/128 ") != std::string::npos) pin = line;
        EXPECT_EQ(pin, c.pin) << c.allowedIps << " " << c.endpoint << " " << c.defaultRoutes;
    }
}

// Without an MTU in the profile the tunnel's packets must fit the path
// toward its endpoints whole: that path's MTU (the route's, else its
// device's) less 80, as wg-quick reckons it, and never above wireguard-go's
// 1420. Without a known path wireguard-go keeps its own.
TEST(LinuxNetworkConfiguration, MtuFollowsThePathTowardTheEndpoints) {
    const std::string links = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
                              "2: veth-c@if3: <BROADCAST,UP,LOWER_UP> mtu 1400 qdisc noqueue state UP\n"
                              "3: eth1: <BROADCAST,UP,LOWER_UP> mtu 9000 qdisc noqueue state UP\n"
                              "4: eth2: <BROADCAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n";
    const std::string probe = "/usr/sbin/ip -o -force -batch - <<";
    struct Case {
        std::string mtuLine;                 // of the profile
        std::string endpoints;               // the peers' Endpoint lines, as the set request wrote them
        std::string script;                  // what the probe asks ip
        std::string answer;                  // what ip answers
        std::optional<std::string> setting;  // the link's MTU line
    } cases[] = {
        {"", "203.0.113.5:51820", "route get 203.0.113.5\nroute show default\n",
         "203.0.113.5 via 10.99.0.1 dev veth-c src 10.99.0.2 uid 0 \\    cache \ndefault via 10.99.0.1 dev veth-c \n",
         "link set dev utun3 mtu 1320"},
        {"", "[fd98::1]:51820", "route get fd98::1\nroute show default\n",
         "fd98::1 from :: via fd99::1 dev eth1 proto kernel src fd99::2 metric 1024 pref medium\n",
         "link set dev utun3 mtu 1420"},
        {"", "203.0.113.5:51820", "route get 203.0.113.5\nroute show default\n",
         "203.0.113.5 via 10.99.0.1 dev eth1 src 10.99.0.2 uid 0 \\    cache expires 590sec mtu 1300 \n",
         "link set dev utun3 mtu 1220"},
        // The largest of the endpoints' paths, as wg-quick takes it.
        {"", "203.0.113.5:51820\n198.51.100.7:51820", "route get 203.0.113.5\nroute get 198.51.100.7\nroute show default\n",
         "203.0.113.5 via 10.99.0.1 dev veth-c\n198.51.100.7 via 10.98.0.1 dev eth2\n", "link set dev utun3 mtu 1420"},
        // No route toward the endpoint, or a name not looked up: the default route's path.
        {"", "203.0.113.5:51820", "route get 203.0.113.5\nroute show default\n", "default via 10.99.0.1 dev veth-c\n",
         "link set dev utun3 mtu 1320"},
        {"", "vpn.example:51820", "route show default\n", "default via 10.99.0.1 dev veth-c proto static mtu 1280\n",
         "link set dev utun3 mtu 1200"},
        {"", "203.0.113.5:51820", "route get 203.0.113.5\nroute show default\n", "", std::nullopt},
        {"MTU = 1500\n", "203.0.113.5:51820", "", "", "link set dev utun3 mtu 1500"},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.fedOutputs[probe + c.script] = c.answer;
        runner.outputs["/usr/sbin/ip -o link show"] = links;
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        std::string peers, endpointLines = c.endpoints + "\n";
        std::vector<std::optional<std::string>> resolved;
        for (size_t at = 0, end; (end = endpointLines.find('\n', at)) != std::string::npos; at = end + 1) {
            resolved.push_back(endpointLines.substr(at, end - at));
            peers += "[Peer]\nPublicKey = " + key + "\nAllowedIPs = 10.1.0.0/24\n";
        }
        const auto cfg = WireGuardConfig::parse("[Interface]\nPrivateKey = " + key + "\nAddress = 10.77.0.2/32\n" +
                                                c.mtuLine + peers);
        configureNetwork(lin, "utun3", cfg, resolved);
        ASSERT_FALSE(runner.commands.empty());
        if (!c.script.empty()) {
            EXPECT_EQ(runner.commands.front(), probe + c.script) << c.endpoints;
        }
        std::optional<std::string> setting;
        std::istringstream lines(runner.commands.back());
        for (std::string line; std::getline(lines, line);)
            if (line.find(" mtu ") != std::string::npos) setting = line;
        EXPECT_EQ(setting, c.setting) << c.endpoints << " / " << c.answer;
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
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);
        configureNetwork(lin, "utun3", cfg, endpointsAsWritten(cfg));
        // The path's MTU asked once, then the interface's settings.
        ASSERT_EQ(runner.commands.size(), 2u) << routes << " routes";
        size_t routeLines = 0;
        for (size_t at = runner.commands[1].find("\nroute add "); at != std::string::npos;
             at = runner.commands[1].find("\nroute add ", at + 1))
            ++routeLines;
        EXPECT_EQ(routeLines, static_cast<size_t>(routes));
    }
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
    platform::LinuxNetworkPaths paths;
    paths.resolvedSocket = socketPath;
    paths.resolvectl = resolvectl;
    platform::LinuxNetworkConfigurator lin(runner, nullptr, paths);

    struct Case {
        std::string output;
        std::optional<std::string> gateway;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0\n", "192.168.1.1"},
        {"default dev ppp0 scope link\ndefault via 10.0.0.1 dev eth1 metric 200\n", "10.0.0.1"},
        {"default via fe80::1 dev eth0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        runner.outputs["/usr/sbin/ip -4 route show default"] = c.output;
        EXPECT_EQ(lin.defaultGatewayV4(), c.gateway) << c.output;
    }

    runner.commands.clear();
    // No gateway: the endpoint is reached directly, and no ip runs to pin it.
    lin.configureInterface("utun3", {{platform::InterfaceSetting::Kind::hostRoute, *acceptedIpItem("203.0.113.5")}});
    lin.setDns("utun3", {"10.0.0.1", "fd00::53"}, {"corp.example", "--interface=eth0", "-h"});
    lin.setDns("utun3", {"10.0.0.1"}, {});
    lin.removeDns("utun3");
    EXPECT_EQ(runner.commands, (Lines{
                                   "/usr/sbin/ip -4 route show default",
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
