// Profile forms brought up with Debian's wireguard-go between network
// namespaces, side by side with wg-quick over the same wireguard-go: what
// wg-quick brings up comes up the same, and what it refuses is refused.
#include "NetnsHarness.h"

#include "base/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileValues.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"

#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tessaron;
using harness::NetnsHarness;

namespace {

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

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> tunnelInterfaces() {
    std::vector<std::string> names;
    if (auto* all = ::if_nameindex()) {
        for (auto* n = all; n->if_index != 0; ++n)
            if (std::string(n->if_name).rfind("utun", 0) == 0) names.emplace_back(n->if_name);
        ::if_freenameindex(all);
    }
    return names;
}

// What an interface holds as the tools show it, its own name taken out,
// and the resolv.conf lines its DNS was given.
struct View {
    std::vector<std::string> peers;     // wg show dump: key, preshared key, endpoint, allowed IPs, keepalive
    std::vector<std::string> addresses; // global scope
    std::string mtu;
    std::vector<std::string> routes; // both families, main table, link-local left out
    std::string dns;
    bool operator==(const View&) const = default;
    friend void PrintTo(const View& v, std::ostream* out) {
        *out << "mtu " << v.mtu;
        for (const auto* list : {&v.peers, &v.addresses, &v.routes})
            for (const auto& line : *list) *out << "\n  " << line;
        *out << "\n  dns: " << v.dns;
    }
};

View viewOf(const std::string& iface, const std::string& dnsFile) {
    View v;
    std::string line;
    std::istringstream dump(harness::run("/usr/bin/wg", {"show", iface, "dump"}).output);
    std::getline(dump, line); // the interface's own line: its key and a random listen port
    while (std::getline(dump, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() >= 8) v.peers.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[7]);
    }
    std::istringstream addresses(harness::run("/usr/sbin/ip", {"-o", "address", "show", "dev", iface}).output);
    while (std::getline(addresses, line)) {
        const auto w = words(line);
        if (w.size() > 3 && line.find("scope link") == std::string::npos) v.addresses.push_back(w[2] + " " + w[3]);
    }
    const auto link = words(harness::run("/usr/sbin/ip", {"-o", "link", "show", "dev", iface}).output);
    for (size_t i = 0; i + 1 < link.size(); ++i)
        if (link[i] == "mtu") v.mtu = link[i + 1];
    for (const char* family : {"-4", "-6"}) {
        std::istringstream table(harness::run("/usr/sbin/ip", {family, "route", "show", "dev", iface}).output);
        while (std::getline(table, line))
            if (line.rfind("fe80::", 0) != 0) v.routes.push_back(line);
    }
    std::sort(v.addresses.begin(), v.addresses.end());
    std::sort(v.routes.begin(), v.routes.end());
    std::ifstream dns(dnsFile);
    v.dns.assign(std::istreambuf_iterator<char>(dns), {});
    return v;
}

class ProfileFormsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::runningAsRoot()) GTEST_SKIP() << "e2e tunnel tests need root (network namespaces, tun devices)";
        net = std::make_unique<NetnsHarness>();
        inClient = std::make_unique<NetnsHarness::InClient>(*net);
        char dir[] = "/tmp/tessaron-forms-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runDir = dir;
        dnsFile = runDir + "/dns";
        // One resolvconf for both: it keeps what it is given, and gives it up.
        std::filesystem::create_directories(runDir + "/bin");
        std::ofstream(runDir + "/bin/resolvconf")
            << "#!/bin/sh\ncase \"$1\" in\n-a) cat > " << dnsFile << " ;;\n-d) rm -f " << dnsFile << " ;;\nesac\n";
        ::chmod((runDir + "/bin/resolvconf").c_str(), 0755);
        options.runDirectory = runDir + "/run";
        options.uapi.socketDirectory = "/var/run/wireguard"; // this process's own tmpfs
        options.wireguardGoCandidates = {"/usr/bin/wireguard-go"};
        platform::LinuxNetworkPaths paths;
        paths.resolvedSocket = runDir + "/no-resolved";
        paths.resolvconf = {runDir + "/bin/resolvconf"};
        configurator = std::make_unique<platform::LinuxNetworkConfigurator>(
            runner, [](bool error, std::string_view line) { error ? logError(line) : log(line); }, paths);
        engine = std::make_unique<TunnelEngine>(options, *configurator, inspector);
    }

    void TearDown() override {
        if (::if_nametoindex(referenceInterface) != 0) wgQuick("down", "");
        engine.reset();
        // Any tunnel a failed test left behind goes with its process.
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        inClient.reset();
        net.reset();
        if (!runDir.empty()) std::filesystem::remove_all(runDir);
    }

    // Ours: brought up through the engine, looked at, taken down.
    View ours(const std::string& profile, bool ping = false) {
        const TunnelHandle handle = engine->up("work", profile);
        pids.push_back(handle.pid);
        if (ping) {
            EXPECT_TRUE(pingThroughTunnel());
        }
        View v = viewOf(handle.iface, dnsFile);
        engine->down("work", std::nullopt, {});
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(handle.iface.c_str()) == 0; }));
        return named(v, handle.iface);
    }

    // wg-quick's, over the same wireguard-go and the same resolvconf.
    platform::ProcessResult wgQuick(const std::string& verb, const std::string& profile) {
        const std::string conf = runDir + "/" + referenceInterface + ".conf";
        if (!profile.empty()) {
            std::ofstream(conf) << profile;
            ::chmod(conf.c_str(), 0600);
        }
        platform::ProcessOptions o;
        o.environment = std::vector<std::string>{"PATH=" + runDir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        return platform::runProcess("/usr/bin/wg-quick", {verb, conf}, o);
    }
    View theirs(const std::string& profile, bool ping = false) {
        const auto up = wgQuick("up", profile);
        EXPECT_EQ(up.exitStatus, 0) << up.errorOutput;
        if (ping) {
            EXPECT_TRUE(pingThroughTunnel());
        }
        View v = viewOf(referenceInterface, dnsFile);
        const auto down = wgQuick("down", "");
        EXPECT_EQ(down.exitStatus, 0) << down.errorOutput;
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(referenceInterface) == 0; }));
        return named(v, referenceInterface);
    }

    static View named(View v, const std::string& iface) {
        for (auto& line : v.routes)
            for (size_t at; (at = line.find(iface)) != std::string::npos;) line.replace(at, iface.size(), "IFACE");
        return v;
    }

    // Nothing of a tunnel is left: no interface, no route through one, no
    // marker, no DNS entry.
    void expectNothingLeft() {
        EXPECT_TRUE(eventually([] { return tunnelInterfaces().empty(); }));
        for (const char* family : {"-4", "-6"}) {
            const std::string table = harness::run("/usr/sbin/ip", {family, "route", "show"}).output;
            EXPECT_EQ(table.find("utun"), std::string::npos) << table;
        }
        EXPECT_FALSE(engine->readMarker("work"));
        EXPECT_FALSE(std::filesystem::exists(dnsFile));
    }

    static constexpr const char* referenceInterface = "tsf0";
    std::unique_ptr<NetnsHarness> net;
    std::unique_ptr<NetnsHarness::InClient> inClient;
    std::string runDir, dnsFile;
    TunnelEngineOptions options;
    ToolRunner runner;
    std::unique_ptr<platform::LinuxNetworkConfigurator> configurator;
    platform::LinuxTunnelProcessInspector inspector;
    std::unique_ptr<TunnelEngine> engine;
    std::vector<pid_t> pids;
};

// A profile with every kind of line, each followed by comment; a preshared
// key the gateway does not share would keep the handshake from completing,
// so it stands in a comment of its own.
std::string everyKindOfLine(const NetnsHarness& net, const std::string& comment) {
    const std::string psk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    return "[Interface]" + comment + "\nPrivateKey = " + net.clientKeys().privateKey + comment +
           "\nAddress = 10.77.0.2/32, fd77::2/64" + comment + "\nDNS = 10.77.0.53, corp.example" + comment +
           "\nMTU = 1380" + comment + "\nListenPort = 51999" + comment + "\n" + comment + "\n[Peer]" + comment +
           "\nPublicKey = " + net.gatewayKeys().publicKey + comment + "\nEndpoint = " + NetnsHarness::gatewayUnderlay + ":51820" + comment +
           "\nAllowedIPs = 10.77.0.0/24, 10.78.0.0/24, fd77::/64" + comment + "\nPersistentKeepalive = 1" + comment +
           "\n" + (comment.empty() ? "" : "#" + psk + "\n");
}

TEST_F(ProfileFormsE2e, CommentsOnEveryKindOfLineChangeNothing) {
    const View bare = ours(everyKindOfLine(*net, ""), true);
    ASSERT_FALSE(bare.peers.empty());
    EXPECT_EQ(bare.dns, "nameserver 10.77.0.53\nsearch corp.example\n");
    EXPECT_EQ(theirs(everyKindOfLine(*net, "")), bare);
    for (const std::string comment : {" # mine", "#mine", "\t# a = b, c [Peer]", " ## PostUp = x"}) {
        SCOPED_TRACE(comment);
        const std::string profile = everyKindOfLine(*net, comment);
        EXPECT_EQ(ConfigValidation::validateContent(profile), std::nullopt);
        EXPECT_EQ(invalidProfileValue(profile), std::nullopt);
        EXPECT_EQ(ours(profile, true), bare);
    }
    EXPECT_EQ(theirs(everyKindOfLine(*net, " # mine")), bare);
}

TEST_F(ProfileFormsE2e, AddressesPartedByBlanksComeUpAsWgQuickBringsThemUp) {
    for (const std::string addresses : {"10.77.0.2/32 10.79.0.2/32", "10.77.0.2/32\t10.79.0.2/24, fd77::2/64"}) {
        SCOPED_TRACE(addresses);
        std::string profile = net->clientProfile("10.77.0.0/24");
        profile.replace(profile.find("10.77.0.2/32"), std::string("10.77.0.2/32").size(), addresses);
        EXPECT_EQ(invalidProfileValue(profile), std::nullopt);
        const View mine = ours(profile, true);
        EXPECT_EQ(mine.addresses.size(), size_t(std::count(addresses.begin(), addresses.end(), '/')))
            << ::testing::PrintToString(mine);
        EXPECT_EQ(theirs(profile, true), mine);
    }
}

// A link-local DNS server is written with its zone, and the resolver gets
// it so, as wg-quick hands it on.
TEST_F(ProfileFormsE2e, AScopedIpv6DnsServerReachesTheResolverAsWgQuickPassesIt) {
    std::string profile = net->clientProfile("10.77.0.0/24");
    profile.replace(profile.find("\n\n[Peer]"), 1, "\nDNS = fe80::53%eth0, 10.77.0.53 corp.example\n");
    EXPECT_EQ(invalidProfileValue(profile), std::nullopt);
    const View mine = ours(profile, true);
    EXPECT_EQ(mine.dns, "nameserver fe80::53%eth0\nnameserver 10.77.0.53\nsearch corp.example\n");
    EXPECT_EQ(theirs(profile), mine);
}

// A bring-up in which the system refuses an address or a route of the
// profile fails, names what was refused and leaves nothing behind; wg-quick
// refuses the same profiles. The engine checks no values, as for a profile
// stored before uploads were checked.
TEST_F(ProfileFormsE2e, ARefusedAddressOrRouteFailsTheBringUpAndLeavesNothing) {
    const auto withIpv6 = [&](const std::string& mtu) {
        std::string profile = net->clientProfile("10.77.0.0/24, fd77::/64");
        profile.replace(profile.find("10.77.0.2/32"), std::string("10.77.0.2/32").size(), "10.77.0.2/32, fd77::2/64");
        return profile.replace(profile.find("\n\n[Peer]"), 1, "\nDNS = 10.77.0.53\n" + mtu);
    };
    using Command = std::vector<std::string>;
    const std::string sysctl = "/usr/sbin/sysctl", ip = "/usr/sbin/ip";
    const struct {
        const char* name;
        std::string profile;
        Command before, after; // what makes the system refuse, and what undoes it
        std::string refused;
    } cases[] = {
        // The kernel takes IPv6 off an interface below 1280.
        {"MTU 576 with IPv6", withIpv6("MTU = 576\n"), {}, {},
         "its MTU 576 leaves no IPv6 for its address fd77::2/64 (IPv6 needs at least 1280)"},
        {"IPv6 disabled on the host", withIpv6(""),
         {sysctl, "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"},
         {sysctl, "-q", "-w", "net.ipv6.conf.default.disable_ipv6=0"}, "the system refused its address fd77::2/64"},
        // The LAN already routes the network: the kernel holds one route per
        // network and metric, whatever the device.
        {"a network the LAN already routes", net->clientProfile("10.77.0.0/24, 10.78.0.0/24"),
         {ip, "route", "add", "10.78.0.0/24", "via", NetnsHarness::gatewayUnderlay},
         {ip, "route", "del", "10.78.0.0/24", "via", NetnsHarness::gatewayUnderlay},
         "the system refused its route 10.78.0.0/24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty()) {
            ASSERT_EQ(harness::run(c.before[0], Command(c.before.begin() + 1, c.before.end())).status, 0);
        }
        LogCapture logs;
        try {
            engine->up("work", c.profile);
            ADD_FAILURE() << "up succeeded";
        } catch (const TunnelEngineError& e) {
            EXPECT_EQ(e.kind(), TunnelEngineError::Kind::networkRefused);
            EXPECT_NE(e.describe().find(c.refused), std::string::npos) << e.describe();
        }
        expectNothingLeft();
        EXPECT_FALSE(logs.containsPart(net->clientKeys().privateKey));

        const auto up = wgQuick("up", c.profile);
        EXPECT_NE(up.exitStatus, 0);
        EXPECT_TRUE(eventually([] { return ::if_nametoindex(referenceInterface) == 0; }));
        if (!c.after.empty()) {
            ASSERT_EQ(harness::run(c.after[0], Command(c.after.begin() + 1, c.after.end())).status, 0);
        }
    }
}

// What has no effect where it is written is refused, naming the key and its
// section, as wg-quick refuses it.
TEST_F(ProfileFormsE2e, APeerSettingInTheInterfaceSectionIsRefused) {
    for (const std::string& line :
         {std::string("PersistentKeepalive = 25"), "PresharedKey = " + net->clientKeys().publicKey}) {
        SCOPED_TRACE(line);
        std::string profile = net->clientProfile("10.77.0.0/24");
        profile.replace(profile.find("\n\n[Peer]"), 1, "\n" + line + "\n");
        const std::string key = line.substr(0, line.find(' '));
        EXPECT_EQ(invalidProfileValue(profile), key + " is a [Peer] setting: in [Interface] it has no effect");
        const auto up = wgQuick("up", profile);
        EXPECT_NE(up.exitStatus, 0);
        EXPECT_TRUE(eventually([] { return ::if_nametoindex(referenceInterface) == 0; }));
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: this process's wireguard-go sockets stay private.
    if (harness::runningAsRoot()) harness::isolateControlSockets();
    return RUN_ALL_TESTS();
}
