#include "NetnsHarness.h"

#include "base/Log.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/UapiClient.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
        options.resolver = [](const std::string&) { return std::nullopt; };
        configurator = std::make_unique<platform::LinuxNetworkConfigurator>(
            runner, [](bool error, std::string_view line) { error ? logError(line) : log(line); });
    }

    void TearDown() override {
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
    EXPECT_TRUE(logs.contains("Interface " + handle.iface + ": 1 of " + std::to_string(hostRoutes + 4) +
                              " settings refused, the first: route add 10.77.0.0/24 dev " + handle.iface));
    EXPECT_TRUE(pingThroughTunnel());

    e.down("work", handle.iface, {});
    EXPECT_TRUE(interfaceGone(handle));
    EXPECT_EQ(routes().find("10.128."), std::string::npos);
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
