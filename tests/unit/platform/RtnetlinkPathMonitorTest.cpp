// The routing-socket monitor against real interfaces in a network namespace
// of the test's own.
#include "platform/linux/RtnetlinkPathMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Eventually.h"
#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(RtnetlinkPathMonitor, ReportsLinkAddressAndRouteChangesOfItsNamespace) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    test::TestNetworkNamespace ns("netmon");
    ASSERT_TRUE(ns.created());
    std::atomic<int> updates{0};
    RtnetlinkPathMonitor monitor;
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
    RtnetlinkPathMonitor monitor;
    monitor.stop();
}

} // namespace
} // namespace tessaron::platform
