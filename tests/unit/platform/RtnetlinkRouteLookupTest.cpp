// The routing-socket route reader against the real kernel, in a network
// namespace of the test's own, compared with what ip shows of the same
// routes and with the MTU wg-quick reckons from them.
#include "platform/linux/RtnetlinkRouteLookup.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"
#include "platform/linux/LinuxNetworkConfigurator.h"
#include "unit/tunnel/RecordingRunner.h"
#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron::platform {
namespace {

using Lines = std::vector<std::string>;

// The first group of pattern in text, as bash's =~ leaves it in BASH_REMATCH[1].
std::optional<std::string> firstGroup(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
    return match[1].str();
}

// ip's view of the test namespace.
class IpView {
public:
    explicit IpView(const test::TestNetworkNamespace& ns) : ns_(ns) {}

    std::string ip(Lines args) const {
        args.insert(args.begin(), {"-n", ns_.name()});
        return runProcess("/usr/sbin/ip", args).output;
    }

    // wg-quick's reading of one route line: its "mtu N", else the MTU of the
    // device after its "dev".
    std::optional<long long> mtuOfRoute(const std::string& output) const {
        if (auto mtu = firstGroup(output, "mtu ([0-9]+)")) return std::stoll(*mtu);
        const auto device = firstGroup(output, "dev ([^ ]+)");
        if (!device) return std::nullopt;
        if (auto mtu = firstGroup(ip({"link", "show", "dev", *device}), "mtu ([0-9]+)")) return std::stoll(*mtu);
        return std::nullopt;
    }

    // wg-quick's path MTU: the largest over the endpoints' routes, else the
    // first default route's; none where it would take 1500 for want of one.
    std::optional<long long> wgQuickMtu(const Lines& endpoints) const {
        long long mtu = 0;
        for (const auto& endpoint : endpoints) {
            const auto found = mtuOfRoute(ip({"route", "get", endpoint}));
            if (found && *found > mtu) mtu = *found;
        }
        if (mtu == 0) {
            const std::string defaults = ip({"route", "show", "default"});
            const auto found = mtuOfRoute(defaults.substr(0, defaults.find('\n')));
            if (found && *found > mtu) mtu = *found;
        }
        return mtu > 0 ? std::optional<long long>(mtu) : std::nullopt;
    }

private:
    const test::TestNetworkNamespace& ns_;
};

// Three veth pairs of their own MTUs, routes with and without an MTU of their
// own (one locked, one through two gateways), routes nothing leaves by, and
// default routes of both families.
class RouteLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
        ASSERT_TRUE(ns.created());
        for (const auto& command : std::vector<Lines>{
                 {"link", "add", "narrow0", "mtu", "1400", "type", "veth", "peer", "name", "narrow1"},
                 {"link", "add", "wide0", "mtu", "9000", "type", "veth", "peer", "name", "wide1"},
                 {"link", "add", "pair0", "mtu", "1450", "type", "veth", "peer", "name", "pair1"},
                 {"link", "set", "narrow0", "up"},
                 {"link", "set", "wide0", "up"},
                 {"link", "set", "narrow1", "up"},
                 {"link", "set", "wide1", "up"},
                 {"link", "set", "pair0", "up"},
                 {"link", "set", "pair1", "up"},
                 {"address", "add", "10.61.0.2/24", "dev", "narrow0"},
                 {"address", "add", "10.62.0.2/24", "dev", "wide0"},
                 {"address", "add", "10.63.0.2/24", "dev", "pair0"},
                 {"address", "add", "fd61::2/64", "dev", "narrow0", "nodad"},
                 {"address", "add", "fd62::2/64", "dev", "wide0", "nodad"},
                 {"route", "add", "198.51.100.0/24", "via", "10.62.0.1", "mtu", "1300"},
                 {"route", "add", "198.51.101.0/24", "via", "10.62.0.1"},
                 {"route", "add", "198.51.102.0/24", "via", "10.62.0.1", "mtu", "lock", "1280"},
                 {"route", "add", "198.51.103.0/24", "dev", "pair0"},
                 {"route", "add", "blackhole", "198.51.104.0/24"},
                 {"route", "add", "unreachable", "198.51.105.0/24"},
                 {"route", "add", "198.51.106.0/24", "nexthop", "via", "10.62.0.1", "nexthop", "via", "10.63.0.1"},
                 {"route", "add", "2001:db8:1::/48", "via", "fd62::1", "mtu", "1350"},
                 {"route", "add", "2001:db8:2::/48", "via", "fd62::1"},
                 {"route", "add", "unreachable", "2001:db8:3::/48"},
             })
            ASSERT_TRUE(ns.ip(command));
    }

    void addDefaultRoutes() {
        ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "10.61.0.1"}));
        ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "10.62.0.1", "metric", "200"}));
        ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "fd61::1", "dev", "narrow0"}));
    }

    test::TestNetworkNamespace ns{"routes"};
    IpView view{ns};
};

const Lines destinations{
    "10.61.0.7",       // on the link
    "10.61.0.2",       // the namespace's own address: through lo
    "198.51.100.5",    // a route with an MTU
    "198.51.101.5",    // a gateway's route without one: its device's
    "198.51.102.5",    // a locked MTU: ip shows "mtu lock", which wg-quick does not take
    "198.51.103.5",    // on the veth pair
    "198.51.104.5",    // a blackhole
    "198.51.105.5",    // unreachable
    "198.51.106.5",    // one of two gateways
    "203.0.113.9",     // through the default route, when there is one
    "fd61::7",         // IPv6 on the link
    "2001:db8:1::5",   // an IPv6 route with an MTU
    "2001:db8:2::5",   // an IPv6 route without one
    "2001:db8:3::5",   // unreachable
    "2001:db8:9::5",   // through the IPv6 default route, when there is one
};

// Each destination's path is the one `ip route get` shows: its gateway, its
// device, and the MTU wg-quick takes from it; none where ip has no route.
TEST_F(RouteLookupTest, EachPathIsTheOneIpRouteGetShows) {
    for (const bool withDefaults : {false, true}) {
        if (withDefaults) addDefaultRoutes();
        const auto paths = ns.inNamespace([] { return RtnetlinkRouteLookup().pathsTo(destinations); });
        ASSERT_EQ(paths.size(), destinations.size());
        for (size_t i = 0; i < destinations.size(); ++i) {
            const std::string shown = view.ip({"route", "get", destinations[i]});
            SCOPED_TRACE(destinations[i] + " / " + shown);
            if (shown.empty()) {
                EXPECT_FALSE(paths[i]);
                continue;
            }
            ASSERT_TRUE(paths[i]);
            EXPECT_EQ(paths[i]->gateway, firstGroup(shown, "via ([^ ]+)"));
            EXPECT_EQ(paths[i]->device, firstGroup(shown, "dev ([^ ]+)"));
            EXPECT_EQ(paths[i]->mtu ? paths[i]->mtu : paths[i]->deviceMtu, view.mtuOfRoute(shown));
        }
    }
}

// What the ip-based reckoning would have found, for the cases that differ
// in kind, so that the comparison above cannot pass by both being empty.
TEST_F(RouteLookupTest, PathsCarryTheRoutesAndDevicesMtus) {
    addDefaultRoutes();
    const auto paths = ns.inNamespace([] {
        return RtnetlinkRouteLookup().pathsTo({"198.51.100.5", "198.51.101.5", "198.51.102.5", "198.51.103.5",
                                               "2001:db8:1::5", "2001:db8:9::5", "198.51.105.5", "not-an-address"});
    });
    ASSERT_EQ(paths.size(), 8u);
    const struct {
        std::optional<long long> mtu, deviceMtu;
        std::optional<std::string> gateway, device;
    } expected[] = {
        {1300, 9000, "10.62.0.1", "wide0"},   {std::nullopt, 9000, "10.62.0.1", "wide0"},
        {std::nullopt, 9000, "10.62.0.1", "wide0"}, {std::nullopt, 1450, std::nullopt, "pair0"},
        {1350, 9000, "fd62::1", "wide0"},     {std::nullopt, 1400, "fd61::1", "narrow0"},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_TRUE(paths[i]) << i;
        EXPECT_EQ(paths[i]->mtu, expected[i].mtu) << i;
        EXPECT_EQ(paths[i]->deviceMtu, expected[i].deviceMtu) << i;
        EXPECT_EQ(paths[i]->gateway, expected[i].gateway) << i;
        EXPECT_EQ(paths[i]->device, expected[i].device) << i;
    }
    EXPECT_FALSE(paths[6]);
    EXPECT_FALSE(paths[7]);
}

// The default routes in the order ip shows them, each next hop a path.
TEST_F(RouteLookupTest, DefaultRoutesAreTheOnesIpShows) {
    const auto none = ns.inNamespace([] { return RtnetlinkRouteLookup().defaultRoutes(false).size() + 1; });
    EXPECT_EQ(none, 1u);
    addDefaultRoutes();
    ASSERT_TRUE(ns.ip({"route", "add", "default", "metric", "300", "nexthop", "via", "fd62::1", "dev", "wide0",
                       "nexthop", "via", "fd61::1", "dev", "narrow0"}));
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const auto paths = ns.inNamespace([v6] { return RtnetlinkRouteLookup().defaultRoutes(v6); });
        Lines shown, read;
        std::istringstream lines(view.ip({v6 ? "-6" : "-4", "route", "show", "default"}));
        for (std::string line; std::getline(lines, line);)
            if (const auto via = firstGroup(line, "via ([^ ]+)")) shown.push_back(*via + " " + *firstGroup(line, "dev ([^ ]+)"));
        for (const auto& path : paths) read.push_back(path.gateway.value_or("-") + " " + path.device.value_or("-"));
        EXPECT_EQ(read, shown);
        // IPv6 keeps a prefix's routes in the order of their metrics.
        EXPECT_EQ(read, v6 ? Lines({"fd62::1 wide0", "fd61::1 narrow0", "fd61::1 narrow0"})
                           : Lines({"10.61.0.1 narrow0", "10.62.0.1 wide0"}));
    }
}

// The path MTU a bring-up takes is the one wg-quick reckons from ip's output
// for the same endpoints, and the default gateways are ip's, with and
// without default routes.
TEST_F(RouteLookupTest, PathMtuAndGatewaysAreWgQuicks) {
    const std::vector<Lines> endpointSets{
        {},
        {"198.51.100.5"},
        {"198.51.101.5"},
        {"198.51.102.5"},
        {"198.51.103.5", "198.51.100.5"},
        {"198.51.105.5"},
        {"198.51.104.5"},
        {"203.0.113.9"},
        {"10.61.0.7", "2001:db8:1::5"},
        {"2001:db8:3::5"},
        {"2001:db8:9::5", "198.51.105.5"},
    };
    for (const bool withDefaults : {false, true}) {
        if (withDefaults) addDefaultRoutes();
        for (const auto& endpoints : endpointSets) {
            std::string named;
            for (const auto& e : endpoints) named += e + " ";
            SCOPED_TRACE(named + (withDefaults ? "with default routes" : "without default routes"));
            const auto ours = ns.inNamespace([&] {
                testing::RecordingRunner runner;
                LinuxNetworkConfigurator lin(runner, nullptr);
                auto mtu = lin.pathMtu(endpoints);
                EXPECT_TRUE(runner.commands.empty());
                return std::optional<std::optional<long long>>(mtu);
            });
            ASSERT_TRUE(ours);
            EXPECT_EQ(*ours, view.wgQuickMtu(endpoints));
        }
        const auto gateways = ns.inNamespace([] {
            testing::RecordingRunner runner;
            LinuxNetworkConfigurator lin(runner, nullptr);
            const auto v6 = lin.defaultGatewayV6();
            return lin.defaultGatewayV4().value_or("-") + " " + (v6 ? v6->address + " " + v6->device : "-");
        });
        EXPECT_EQ(gateways, withDefaults ? "10.61.0.1 fd61::1 narrow0" : "- -");
    }
}

} // namespace
} // namespace tessaron::platform
