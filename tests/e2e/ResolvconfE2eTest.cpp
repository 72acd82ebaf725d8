// A tunnel's DNS through the resolvconf interface, for real: Debian's
// openresolv run by the tunnel engine on scratch resolver files, with the
// LAN's entry registered first as Debian's DHCP client registers it.
#include "Eventually.h"
#include "NetnsHarness.h"
#include "ScratchResolver.h"

#include "base/Log.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "platform/linux/LinuxTunnelProcessInspector.h"
#include "tunnel/ToolRunner.h"
#include "tunnel/TunnelEngine.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using namespace tessaron;
using harness::NetnsHarness;
using test::ScratchResolver;

namespace {

ScratchResolver resolver;

const std::string lanLines = "nameserver 192.0.2.53\nsearch lan.example\n";
const std::string tunnelLines = "search corp.example\nnameserver 10.77.0.1\n";

// The tools the engine runs, run for real, counted, and how many of one ran
// at once.
class CountingRunner final : public platform::CommandRunner {
public:
    int run(const std::string& path, const std::vector<std::string>& args) override {
        const Running running(*this, path);
        return tools.run(path, args);
    }
    std::string runCapturing(const std::string& path, const std::vector<std::string>& args) override {
        const Running running(*this, path);
        return tools.runCapturing(path, args);
    }
    std::string runWithStdin(const std::string& path, const std::string& input) override {
        const Running running(*this, path);
        return tools.runWithStdin(path, input);
    }
    platform::FedOutcome runFed(const std::string& path, const std::vector<std::string>& args,
                                const std::string& input) override {
        const Running running(*this, path);
        return tools.runFed(path, args, input);
    }
    size_t runsOf(const std::string& path) const {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
    }
    size_t mostAtOnce(const std::string& path) const {
        std::lock_guard lock(mutex);
        const auto it = most.find(path);
        return it == most.end() ? 0 : it->second;
    }

private:
    struct Running {
        Running(CountingRunner& runner, const std::string& path) : runner(runner), path(path) {
            std::lock_guard lock(runner.mutex);
            runner.paths.push_back(path);
            runner.most[path] = std::max(runner.most[path], ++runner.now[path]);
        }
        ~Running() {
            std::lock_guard lock(runner.mutex);
            --runner.now[path];
        }
        CountingRunner& runner;
        std::string path;
    };
    ToolRunner tools;
    mutable std::mutex mutex;
    std::vector<std::string> paths;
    std::map<std::string, size_t> now, most;
};

// A socket file whose listener has gone, as systemd-resolved leaves it when
// it is stopped.
std::string staleSocketIn(const std::string& dir) {
    const std::string path = dir + "/io.systemd.Resolve";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return {};
    ::close(fd);
    return path;
}

class ResolvconfE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness::runningAsRoot()) GTEST_SKIP() << "e2e tunnel tests need root (network namespaces, tun devices)";
        if (test::resolvconfPath().empty()) GTEST_SKIP() << "no resolvconf interface installed (openresolv)";
        ASSERT_TRUE(resolver.ready()) << resolver.failure();
        resolver.reset(lanLines);
        lan = ScratchResolver::resolvConf();
        net = std::make_unique<NetnsHarness>();
        inClient = std::make_unique<NetnsHarness::InClient>(*net);
        char dir[] = "/tmp/tessaron-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runDir = dir;
        options.runDirectory = runDir + "/run";
        options.uapi.socketDirectory = "/var/run/wireguard"; // this process's own tmpfs
        options.wireguardGoCandidates = {"/usr/bin/wireguard-go"};
        // systemd-resolved counts as absent even where it runs, so that the
        // resolvconf interface is the one used.
        paths.resolvedSocket = "/nonexistent/io.systemd.Resolve";
        paths.resolvconf = test::resolvconfCandidates;
        makeConfigurator();
    }

    void makeConfigurator() {
        configurator = std::make_unique<platform::LinuxNetworkConfigurator>(
            runner, [](bool error, std::string_view line) { error ? logError(line) : log(line); }, paths);
    }

    void TearDown() override {
        engines.clear();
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

    std::string profileWithDns() const {
        std::string text = net->clientProfile("10.77.0.0/24");
        const std::string at = "/32\n";
        text.insert(text.find(at) + at.size(), "DNS = 10.77.0.1, corp.example\n");
        return text;
    }

    std::unique_ptr<NetnsHarness> net;
    std::unique_ptr<NetnsHarness::InClient> inClient;
    std::string lan; // resolv.conf with the LAN's entry alone
    std::string runDir;
    TunnelEngineOptions options;
    platform::LinuxNetworkPaths paths;
    CountingRunner runner;
    std::unique_ptr<platform::LinuxNetworkConfigurator> configurator;
    platform::LinuxTunnelProcessInspector inspector;
    std::vector<std::unique_ptr<TunnelEngine>> engines;
    std::vector<pid_t> pids;
};

// While up the tunnel's servers are the only ones, ahead of the LAN's and of
// a local cache alike; down, resolv.conf is the LAN's again to the byte.
TEST_F(ResolvconfE2e, WhileUpTheTunnelsServersAloneAndAfterDownTheLansAgain) {
    for (const std::string lanEntry : {lanLines, std::string("nameserver 127.0.0.1\n")}) {
        SCOPED_TRACE(lanEntry);
        resolver.reset(lanEntry);
        const std::string before = ScratchResolver::resolvConf();
        LogCapture logs;
        auto& e = engine();
        auto handle = e.up("work", profileWithDns());
        pids.push_back(handle.pid);
        EXPECT_EQ(ScratchResolver::resolvConfLines(), tunnelLines);
        EXPECT_FALSE(logs.containsPart("DNS servers were not applied"));

        e.down("work", std::nullopt, {});
        EXPECT_EQ(ScratchResolver::resolvConf(), before);
        EXPECT_EQ(resolver.entries(), std::vector<std::string>{"eth0.dhclient"});
    }
}

// A tunnel adopted after a restart gives its servers up when it is taken
// down; one whose entry went missing meanwhile gets it back from its marker.
TEST_F(ResolvconfE2e, AnAdoptedTunnelHasItsServersAndGivesThemUp) {
    for (const bool entryLost : {false, true}) {
        SCOPED_TRACE(entryLost ? "entry lost" : "entry kept");
        TunnelHandle handle;
        {
            TunnelEngine first(options, *configurator, inspector);
            handle = first.up("work", profileWithDns());
            pids.push_back(handle.pid);
        }
        ASSERT_EQ(ScratchResolver::resolvConfLines(), tunnelLines);
        if (entryLost) ASSERT_EQ(platform::runProcess(test::resolvconfPath(), {"-d", handle.iface}).exitStatus, 0);

        auto& second = engine();
        ASSERT_EQ(second.reconcile().size(), 1u);
        EXPECT_EQ(ScratchResolver::resolvConfLines(), tunnelLines);
        second.down("work", std::nullopt, {});
        EXPECT_EQ(ScratchResolver::resolvConf(), lan);
    }
}

// systemd-resolved stopped leaves its socket file behind; with resolvconf
// installed the tunnel's DNS goes there, and a tunnel without DNS runs no
// resolvconf at all, up or down.
TEST_F(ResolvconfE2e, TheResolverIsWhatRunsAndOnlyATunnelWithDnsUsesIt) {
    paths.resolvedSocket = staleSocketIn(runDir);
    ASSERT_FALSE(paths.resolvedSocket.empty());
    makeConfigurator();
    auto& e = engine();
    LogCapture logs;
    auto handle = e.up("work", profileWithDns());
    pids.push_back(handle.pid);
    EXPECT_EQ(ScratchResolver::resolvConfLines(), tunnelLines);
    EXPECT_EQ(runner.runsOf("/usr/bin/resolvectl"), 0u);
    e.down("work", std::nullopt, {});
    EXPECT_EQ(ScratchResolver::resolvConf(), lan);
    EXPECT_FALSE(logs.containsPart("were not applied")) << "no line for a tunnel whose DNS was applied";

    const size_t runsBefore = runner.runsOf(test::resolvconfPath());
    handle = e.up("plain", net->clientProfile("10.77.0.0/24"));
    pids.push_back(handle.pid);
    e.down("plain", std::nullopt, {});
    EXPECT_EQ(runner.runsOf(test::resolvconfPath()), runsBefore);
    EXPECT_EQ(ScratchResolver::resolvConf(), lan);
}

// A start finds entries for tunnel interfaces that no longer exist (a
// tunnel that ended with a daemon that was killed) and removes them, and
// only those: the LAN's and another program's stay.
TEST_F(ResolvconfE2e, StartUpRemovesTheEntriesOfMissingTunnelInterfaces) {
    ASSERT_EQ(resolver.add("utun97", "nameserver 10.77.0.97\n"), 0);
    ASSERT_EQ(resolver.add("wg9", "nameserver 10.78.0.9\n"), 0);
    LogCapture logs;
    engine().reconcile();
    auto entries = resolver.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"eth0.dhclient", "wg9"}));
    EXPECT_TRUE(logs.containsPart("utun97")) << "the removal is named";
}

// openresolv sleeps a second when its lock is taken; the daemon's DNS
// changes run one at a time, so two at once never meet its lock and take
// about as long as one after the other.
TEST_F(ResolvconfE2e, TwoDnsChangesAtOnceNeverWaitForOpenresolvsLock) {
    using Clock = std::chrono::steady_clock;
    const auto change = [&](const std::string& iface) {
        configurator->setDns(iface, {"10.77.0.1"}, {});
        configurator->removeDns(iface);
    };
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        change("utun90");
        change("utun91");
        const auto sequential = Clock::now() - start;
        start = Clock::now();
        std::thread other([&] { change("utun92"); });
        change("utun93");
        other.join();
        const auto together = Clock::now() - start;
        std::cout << "two DNS changes one after the other: " << ms(sequential) << " ms, together: " << ms(together)
                  << " ms" << std::endl;
        // Generous: on a loaded machine one resolvconf run alone varies by
        // about as much as the lock's second, so the bound that holds is
        // that no two runs ever overlap, below.
        EXPECT_LT(together, 2 * sequential);
    }
    EXPECT_EQ(runner.mostAtOnce(test::resolvconfPath()), 1u);
    EXPECT_EQ(ScratchResolver::resolvConf(), lan);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: the mounts below are this process's alone.
    if (harness::runningAsRoot()) {
        harness::isolateControlSockets();
        if (!test::resolvconfPath().empty()) resolver.setUp();
    }
    const int status = RUN_ALL_TESTS();
    resolver.tearDown();
    return status;
}
