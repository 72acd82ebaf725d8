// The routing-socket monitor against real interfaces in a network namespace
// of the test's own.
#include "platform/linux/RtnetlinkPathMonitor.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "platform/ProcessRunner.h"
#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using PollFunction = RtnetlinkPathMonitor::PollFunction;

TEST(RtnetlinkPathMonitor, ReportsLinkAddressAndRouteChangesOfItsNamespace) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    test::TestNetworkNamespace ns("netmon");
    ASSERT_TRUE(ns.created());
    std::atomic<int> updates{0};
    RtnetlinkPathMonitor monitor([](std::string_view) {});
    // The socket belongs to the namespace of the thread that opens it.
    ASSERT_TRUE(ns.inNamespace([&] {
        monitor.start([&] { ++updates; });
        return true;
    }));
    // The first update describes the path as it is.
    ASSERT_TRUE(eventually([&] { return updates.load() >= 1; }));

    const struct {
        const char* what;
        std::vector<std::string> command;
    } changes[] = {
        {"new link", {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}},
        {"new address", {"addr", "add", "10.9.0.1/24", "dev", "lan0"}},
        {"link up", {"link", "set", "lan0", "up"}},
        {"peer up", {"link", "set", "lan1", "up"}},
        {"new route", {"route", "add", "10.10.0.0/16", "via", "10.9.0.2"}},
        {"route gone", {"route", "del", "10.10.0.0/16"}},
        {"IPv6 address", {"addr", "add", "fd00::1/64", "dev", "lan0", "nodad"}},
        {"address gone", {"addr", "del", "10.9.0.1/24", "dev", "lan0"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const int before = updates.load();
        ASSERT_TRUE(ns.ip(change.command));
        EXPECT_TRUE(eventually([&] { return updates.load() > before; }));
    }

    monitor.stop();
    monitor.stop();
    const int stopped = updates.load();
    ASSERT_TRUE(ns.ip({"link", "del", "lan0"}));
    EXPECT_EQ(updates.load(), stopped);
}

TEST(RtnetlinkPathMonitor, StopsWithoutHavingStarted) {
    RtnetlinkPathMonitor monitor([](std::string_view) {});
    monitor.stop();
}

// A namespace with a link, an IPv4 and an IPv6 address, a route and a default
// route, watched from the start.
class PathStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
        ASSERT_TRUE(ns.created());
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
                 {"link", "set", "lan0", "up"},
                 {"link", "set", "lan1", "up"},
                 {"addr", "add", "10.9.0.1/24", "dev", "lan0"},
                 {"-6", "addr", "add", "fd00::1/64", "dev", "lan0", "nodad", "valid_lft", "600", "preferred_lft",
                  "300"},
                 {"route", "add", "10.10.0.0/16", "via", "10.9.0.2"},
                 {"route", "add", "default", "via", "10.9.0.2"},
             })
            ASSERT_TRUE(ns.ip(command));
        // The kernel goes on by itself once the links have carrier: link-local
        // addresses, their duplicate detection and the local routes that follow
        // it. The watch starts from the path as it then stays.
        ASSERT_TRUE(eventually([&] { return settled(); })) << "the namespace did not settle";
    }
    void TearDown() override {
        if (monitor) monitor->stop();
    }

    void watch(PollFunction poll = ::poll) {
        monitor = std::make_unique<RtnetlinkPathMonitor>([this](std::string_view line) { logged(line); },
                                                         std::move(poll));
        ASSERT_TRUE(ns.inNamespace([&] {
            monitor->start([&] { ++updates; });
            return true;
        }));
        ASSERT_TRUE(eventually([&] { return updates.load() == 1; }));
    }
    void logged(std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::string show(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-n", ns.name()});
        return runProcess("/usr/sbin/ip", args).output;
    }
    // Every link has carrier, no address waits for duplicate detection, and
    // each IPv6 address has the local route the kernel adds once it is usable.
    bool settled() const {
        const std::string links = show({"-o", "link", "show"});
        const std::string addresses = show({"-o", "-6", "addr", "show"});
        if (links.find("NO-CARRIER") != std::string::npos) return false;
        if (addresses.find("tentative") != std::string::npos) return false;
        const std::string local = show({"-6", "route", "show", "table", "local"});
        for (std::size_t at = addresses.find("inet6 "); at != std::string::npos;
             at = addresses.find("inet6 ", at + 1)) {
            const std::size_t begin = at + 6;
            const std::string address = addresses.substr(begin, addresses.find('/', begin) - begin);
            if (local.find("local " + address + " ") == std::string::npos) return false;
        }
        return true;
    }
    // What the monitor read before a real change told of no change: once the
    // update for that change has come, it is the only one since before. The
    // monitor reads its queue in order, so the non-changes were read first;
    // the marker is one route, one message, so it is one update.
    bool onlyTheMarkerChanged(int before) {
        if (!ns.ip({"route", "add", "10.11.0.0/16", "via", "10.9.0.2"})) return false;
        if (!eventually([&] { return updates.load() > before; })) return false;
        return updates.load() == before + 1;
    }

    test::TestNetworkNamespace ns{"pathstate"};
    std::atomic<int> updates{0};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<RtnetlinkPathMonitor> monitor;
};

TEST_F(PathStateTest, LifetimeRefreshesAndIdenticalRoutesAreNoChange) {
    ASSERT_NO_FATAL_FAILURE(watch());
    const int before = updates.load();
    for (int i = 0; i < 3; ++i) {
        // What a router advertisement does to an address it refreshes.
        ASSERT_TRUE(ns.ip({"-6", "addr", "change", "fd00::1/64", "dev", "lan0", "valid_lft", std::to_string(500 - i),
                           "preferred_lft", std::to_string(250 - i)}));
        ASSERT_TRUE(ns.ip({"route", "replace", "10.10.0.0/16", "via", "10.9.0.2"}));
    }
    EXPECT_TRUE(onlyTheMarkerChanged(before)) << updates.load() - before << " updates";
}

TEST_F(PathStateTest, RealChangesAreReported) {
    ASSERT_NO_FATAL_FAILURE(watch());
    const struct {
        const char* what;
        std::vector<std::string> command;
    } changes[] = {
        {"address added", {"addr", "add", "10.9.0.7/24", "dev", "lan0"}},
        {"default route changed", {"route", "replace", "default", "via", "10.9.0.3"}},
        {"route via another gateway", {"route", "replace", "10.10.0.0/16", "via", "10.9.0.4"}},
        {"address prefix changed", {"addr", "replace", "10.9.0.7/25", "dev", "lan0"}},
        {"link down", {"link", "set", "lan0", "down"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const int before = updates.load();
        ASSERT_TRUE(ns.ip(change.command));
        EXPECT_TRUE(eventually([&] { return updates.load() > before; }));
    }
}

// A failing poll of the routing socket is logged and the watching goes on on
// a new socket; a change meanwhile is not lost.
TEST_F(PathStateTest, AFailingPollReopensTheSocket) {
    std::atomic<int> polls{0};
    ASSERT_NO_FATAL_FAILURE(watch([&](pollfd* fds, nfds_t n, int timeout) {
        if (++polls == 1) {
            errno = ENOMEM;
            return -1;
        }
        return ::poll(fds, n, timeout);
    }));
    ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
    EXPECT_EQ(logLines().front(), "NetworkMonitor: could not read the routing socket (" +
                                      std::string(std::strerror(ENOMEM)) + "); opening it again");
    const int before = updates.load();
    ASSERT_TRUE(ns.ip({"addr", "add", "10.9.0.8/24", "dev", "lan0"}));
    EXPECT_TRUE(eventually([&] { return updates.load() > before; }));
}

} // namespace
} // namespace tessaron::platform
