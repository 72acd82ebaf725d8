/*
 * Tests ConfigManager's conflict checks. These cover reading AllowedIPs and Address items out of
 * profile text, findAllowedIpsConflict against active tunnels known by name, by kept routes or by
 * account, a randomized comparison with a plain pairwise check, and findLocalLanConflict against
 * real interfaces inside a network namespace. ConflictTest gives each test a store in its own
 * temporary directory and saves profiles through it.
 */
#include "tunnel/ConfigManager.h"

#include "StoreTestSupport.h"
#include "tunnel/CidrV4.h"
#include "tunnel/ProfileText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace tessaron;
using namespace tessaron::test;
using ::testing::ElementsAre;

namespace {

using Items = std::vector<std::string>;

// The table shows the following rules. Keys match with any case and as a prefix. Items are split
// at commas, trimmed, and empty ones are dropped. Lines without "=" and comment lines give
// nothing. CRLF ends a line but a lone CR does not. Every AllowedIPs line counts, but only the
// first Address line with "=" does, even when it is empty.
TEST(ConfigConflictReaders, ItemsOfAllowedIpsAndAddressLines) {
    struct Case {
        std::string text;
        Items allowedIps;
        Items address;
    } cases[] = {
        {"AllowedIPs = 10.0.0.0/8 , ,192.168.0.0/16,\n", {"10.0.0.0/8", "192.168.0.0/16"}, {}},
        {"[Peer]\nallowedips=1.2.3.4\n[Peer]\n\tALLOWEDIPS = 5.6.7.0/24, fd00::/8", {"1.2.3.4", "5.6.7.0/24", "fd00::/8"}, {}},
        {"AllowedIPsExtra = 1.2.3.4", {"1.2.3.4"}, {}},
        {"AllowedIPs 10.0.0.0/8\n# AllowedIPs = 1.1.1.1", {}, {}},
        {"[Peer]\r\nAllowedIPs = 10.0.0.0/8\r\n", {"10.0.0.0/8"}, {}},
        {"AllowedIPs = 10.0.0.0/8\r\nAddress = 1.2.3.4", {"10.0.0.0/8"}, {"1.2.3.4"}},
        {"AllowedIPs = 10.0.0.0/8\rAddress = 1.2.3.4", {"10.0.0.0/8\rAddress = 1.2.3.4"}, {}},
        {"Address = 10.8.0.2/32, fd00::2/128\nAddress = 10.9.0.2/32", {}, {"10.8.0.2/32", "fd00::2/128"}},
        {"Address\nAddress = 10.8.0.2", {}, {"10.8.0.2"}},
        {"Address = \nAddress = 1.2.3.4", {}, {}},
        {"\u00a0address\u2003=\u2003192.168.1.50/24\u00a0", {}, {"192.168.1.50/24"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowedIpsItems(c.text), c.allowedIps) << c.text;
        EXPECT_EQ(addressItems(c.text), c.address) << c.text;
    }
}

// Tunnels of no account without kept routes: found by name alone.
std::vector<ActiveTunnel> byName(const Items& names) {
    // Kept routes and account are both left empty, so the store has to find each tunnel's profile
    // by its name.
    std::vector<ActiveTunnel> out;
    for (const auto& name : names) out.push_back({name, std::nullopt, std::nullopt});
    return out;
}

class ConflictTest : public ::testing::Test {
protected:
    TempDirectory temp{"conflict"};
    ConfigManager store{temp.path()};

    void save(const std::string& user, const std::string& name, const std::string& body) {
        // Each profile is saved with an Interface section and a private key in front of the body
        // the test gives.
        store.saveConfig(user, name, "[Interface]\nPrivateKey = k\n" + body, false);
    }
};

TEST_F(ConflictTest, AllowedIpsAgainstActiveTunnels) {
    save("bob", "split", "[Peer]\nAllowedIPs = 10.1.0.0/16\n");
    save("bob", "split2", "[Peer]\nAllowedIPs = 10.2.3.0/24, fd00::/8\n");
    save("carol", "full", "[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    save("carol", "empty", "[Peer]\nPublicKey = p\n");
    // A legacy plaintext profile of an active tunnel is read as it is.
    std::filesystem::create_directories(temp.path() + "/users/dave");
    spit(temp.path() + "/users/dave/legacy.conf", "AllowedIPs = 172.20.0.0/16\n");

    save("alice", "fullNew", "AllowedIPs = 0.0.0.0/0\n");
    save("alice", "lan", "AllowedIPs = 192.168.5.0/24\n");
    save("alice", "twoLines", "AllowedIPs = 172.16.0.0/12\nAllowedIPs = 10.2.0.0/16\n");
    save("alice", "apart", "AllowedIPs = 10.0.0.0/16\n");
    save("alice", "v6", "AllowedIPs = fd00::/8, host.example, 10.1.0.0/33\n");
    save("alice", "noRoutes", "Address = 10.8.0.2/32\n");
    save("alice", "wide", "AllowedIPs = 10.0.0.0/8\n");

    // The expected value is the first conflicting name in list order. For fullNew, "gone" has no
    // profile and is passed over, and its default route then conflicts with "empty" even though
    // empty has no AllowedIPs. The v6 profile holds no item that parses as IPv4, so it conflicts
    // with nothing.
    struct Case {
        std::string profile;
        Items active;
        std::optional<std::string> conflict;
    } cases[] = {
        {"fullNew", {"gone", "empty", "split"}, "empty"},
        {"lan", {"split", "full"}, "full"},
        {"lan", {"split", "split2"}, std::nullopt},
        {"noRoutes", {"full"}, std::nullopt},
        {"missing", {"full"}, std::nullopt},
        {"twoLines", {"split", "split2"}, "split2"},
        {"twoLines", {"legacy"}, "legacy"},
        {"apart", {"split", "split2"}, std::nullopt},
        {"v6", {"split", "split2"}, std::nullopt},
        {"wide", {"split2", "split"}, "split2"},
        {"wide", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.findAllowedIpsConflict("alice", c.profile, byName(c.active)), c.conflict) << c.profile;
}

// A tunnel compares as it runs: with the routes it came up with, else with
// its account's own profile of that name; only one of no account is looked
// up by name in whichever user directory holds it.
TEST_F(ConflictTest, RunningTunnelsCompareAsTheyRun) {
    save("alice", "lab", "AllowedIPs = 10.77.0.0/25\n");
    save("alice", "corp", "AllowedIPs = 10.44.0.0/24\n");
    save("victim", "corp", "AllowedIPs = 10.77.0.0/24\n");
    save("bystander", "corp", "AllowedIPs = 0.0.0.0/0\n");
    save("victim", "solo", "AllowedIPs = 10.77.0.0/24\n");
    const TunnelRoutes corp{{"10.77.0.0/24"}, {"10.77.0.2/32"}};
    const TunnelRoutes elsewhere{{"10.44.0.0/24"}, {}};
    const TunnelRoutes onItsAddress{{"192.168.50.0/24"}, {"10.77.0.9/24"}};
    struct Case {
        const char* name;
        ActiveTunnel running;
        std::optional<std::string> conflict;
    } cases[] = {
        {"kept routes that overlap", {"corp", corp, "victim"}, "corp"},
        {"kept routes apart, whatever the files say", {"corp", elsewhere, "victim"}, std::nullopt},
        {"kept routes of no account", {"corp", corp, std::nullopt}, "corp"},
        {"the network of its address", {"corp", onItsAddress, "victim"}, "corp"},
        {"no kept routes: the account's own profile", {"corp", std::nullopt, "victim"}, "corp"},
        {"no kept routes: another account's profile", {"corp", std::nullopt, "alice"}, std::nullopt},
        {"no kept routes, an account without the profile", {"corp", std::nullopt, "carol"}, std::nullopt},
        {"no kept routes, no account: found by name", {"solo", std::nullopt, std::nullopt}, "solo"},
    };
    // Each case runs with a single running tunnel, so a verdict depends only on how that one
    // tunnel is resolved.
    for (const auto& c : cases)
        EXPECT_EQ(store.findAllowedIpsConflict("alice", "lab", {c.running}), c.conflict) << c.name;
}

// The check as it reads most plainly: every new route against every item of
// every tunnel, in order, each parsed where it is compared.
std::optional<std::string> pairwiseConflict(const Items& routes, const std::vector<ActiveTunnel>& tunnels) {
    const auto isDefault = [](const std::string& item) { return item.starts_with("0.0.0.0/0"); };
    // With no new routes there is nothing to compare, so even a running full tunnel gives no
    // conflict.
    if (routes.empty()) return std::nullopt;
    const bool fullTunnel = std::any_of(routes.begin(), routes.end(), isDefault);
    for (const auto& tunnel : tunnels) {
        const Items& allowedIps = tunnel.routes->allowedIps();
        // A default route on either side conflicts with the first tunnel, whatever its other items
        // are.
        if (fullTunnel || std::any_of(allowedIps.begin(), allowedIps.end(), isDefault)) return tunnel.name;
        for (const auto& route : routes)
            for (const auto* items : {&allowedIps, &tunnel.routes->addresses()})
                for (const auto& item : *items) {
                    const auto a = parseCidrV4(route);
                    const auto b = parseCidrV4(item);
                    if (a && b && overlaps(*a, *b)) return tunnel.name;
                }
    }
    return std::nullopt;
}

// Items drawn from few octets and prefixes, so that generated networks are
// often identical, nested or adjacent, mixed with the forms the check must
// pass over or take as a default route.
class ItemSource {
public:
    explicit ItemSource(uint32_t seed) : random_(seed) {}

    std::string item() {
        switch (pick(12)) {
        case 0: return pickOf({"0.0.0.0/0", "0.0.0.0/00", "1.2.3.4/0", "0.0.0.0", "255.255.255.255/32"});
        case 1: return pickOf({"fd00::/8", "::/0", "fd00::1", "::ffff:10.0.0.1/128", "10.0.0.0::/8"});
        case 2: return pickOf({"host.example", "10.1.0.0/33", "10.1.0", "10.1.0.0/-1", "10.1.0.0/x"});
        default: break;
        }
        // The octets sit at 0, 255 and either side of 128, and the prefixes sit at the octet
        // boundaries 8, 16 and 24, one either side of each, plus /1, /7, /30 to /32, so edges get
        // exercised.
        static const int octets[] = {0, 1, 10, 127, 128, 129, 255};
        static const int prefixes[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 30, 31, 32};
        std::string text;
        for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(octets[pick(std::size(octets))]);
        // A host written without its prefix, or the last address of a block.
        if (pick(5) == 0) return text;
        return text + "/" + std::to_string(prefixes[pick(std::size(prefixes))]);
    }

    // The count is uniform from 0 to most, so empty lists come up as well.
    Items items(size_t most) {
        Items out(pick(most + 1));
        for (auto& i : out) i = item();
        return out;
    }

    // Uniform in 0 to n - 1, so n must be at least 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

private:
    std::string pickOf(std::initializer_list<const char*> texts) { return *(texts.begin() + pick(texts.size())); }

    // A fixed seed gives the same items on every run, so a failing round can be reproduced.
    std::mt19937 random_;
};

// Joins with ", " so the list can be written back as an AllowedIPs line.
std::string joined(const Items& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// Over 400 rounds, the store's verdict must equal pairwiseConflict for a random new profile and up
// to three tunnels of bob's, each with kept routes.
TEST_F(ConflictTest, SameVerdictsAsComparingEveryPair) {
    ItemSource source(20261217);
    int conflicts = 0;
    constexpr int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        const Items routes = source.items(6);
        std::vector<ActiveTunnel> tunnels;
        // The count comes down from pick(4), giving 0 to 3 tunnels named t3, t2, t1 in that order,
        // which matters because the first conflict wins.
        for (size_t t = source.pick(4); t > 0; --t)
            tunnels.push_back({"t" + std::to_string(t), TunnelRoutes(source.items(5), source.items(2)), "bob"});
        // Saving again overwrites "new" every round; with no routes the line becomes "AllowedIPs =
        // " with nothing after it.
        save("alice", "new", "[Peer]\nAllowedIPs = " + joined(routes) + "\n");
        const auto expected = pairwiseConflict(routes, tunnels);
        conflicts += expected.has_value();
        std::string described = "new: " + joined(routes);
        for (const auto& t : tunnels)
            described += "; " + t.name + ": " + joined(t.routes->allowedIps()) + " | " + joined(t.routes->addresses());
        // ASSERT stops at the first mismatch and prints the full round for reproduction.
        ASSERT_EQ(store.findAllowedIpsConflict("alice", "new", tunnels), expected) << described;
    }
    // The cases must exercise both verdicts.
    EXPECT_GT(conflicts, rounds / 6);
    EXPECT_LT(conflicts, rounds * 5 / 6);
}

// An address written without prefix routes the one host.
TEST_F(ConflictTest, AnAllowedIpWithoutPrefixIsTheOneHost) {
    save("alice", "host", "[Peer]\nAllowedIPs = 10.77.0.1, fd00::1\n");
    const struct {
        TunnelRoutes running;
        std::optional<std::string> conflict;
    } cases[] = {
        {{{"10.77.0.0/24"}, {}}, "corp"},
        {{{"10.77.0.1"}, {}}, "corp"},
        {{{"10.77.0.2/32"}, {}}, std::nullopt},
        {{{"10.77.0.0/32", "10.77.0.2"}, {"10.77.0.3"}}, std::nullopt},
        {{{"192.168.0.0/16"}, {"10.77.0.1"}}, "corp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.findAllowedIpsConflict("alice", "host", {{"corp", c.running, "bob"}}), c.conflict)
            << joined(c.running.allowedIps()) << " | " << joined(c.running.addresses());
}

// An undecryptable profile file adds no routes. The damaged tunnel is still found, so a default
// route in the new profile conflicts with it. Once the new profile itself no longer opens, it has
// no routes and conflicts with nothing.
TEST_F(ConflictTest, UnreadableProfilesContributeNothing) {
    save("alice", "new", "AllowedIPs = 0.0.0.0/0\n");
    save("bob", "damaged", "AllowedIPs = 10.0.0.0/8\n");
    save("bob", "ok", "AllowedIPs = 10.0.0.0/8\n");
    spit(temp.path() + "/users/bob/damaged.conf.enc", "short");
    // The damaged tunnel's file is found but holds no routes; the new
    // profile's default route still conflicts with it.
    EXPECT_EQ(store.findAllowedIpsConflict("alice", "new", byName({"damaged"})), "damaged");
    EXPECT_EQ(store.findAllowedIpsConflict("alice", "new", {{"damaged", std::nullopt, "bob"}}), "damaged");
    spit(temp.path() + "/users/alice/new.conf.enc", std::string(40, 'x'));
    EXPECT_EQ(store.findAllowedIpsConflict("alice", "new", byName({"ok"})), std::nullopt);
}

TEST_F(ConflictTest, LocalLanAgainstRealInterfaces) {
    // Creating interfaces needs root, so without it the test is skipped rather than failed.
    if (!isRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    TestNetworkNamespace ns("conflict");
    ASSERT_TRUE(ns.created());

    save("alice", "fullTunnel", "Address = 10.8.0.2/32\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
    save("alice", "onLan", "Address = 192.168.1.50/24\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
    save("alice", "bareAddress", "Address = 192.168.1.50\nAddress = 10.9.0.1/32\n");
    save("alice", "split", "Address = 10.8.0.2/32\n[Peer]\nAllowedIPs = 10.0.0.0/8, 192.168.0.0/16\n");

    // The lookup runs inside the namespace, so it sees only the interfaces this test creates
    // there.
    const auto check = [&](const std::string& profile, const Items& remote) {
        return ns.inNamespace([&] { return store.findLocalLanConflict("alice", profile, remote); });
    };
    // Loopback alone is no local network.
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    EXPECT_EQ(check("split", {}), std::nullopt);

    ASSERT_TRUE(ns.ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "192.168.1.20/24", "dev", "lan0"}));
    ASSERT_TRUE(ns.ip({"tuntap", "add", "dev", "utun4", "mode", "tun"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.8.0.2/32", "dev", "utun4"}));

    const auto routed = [](const std::string& r) {
        return "Your local network (192.168.1.0/24) overlaps with a network routed through this VPN (" + r +
               "). Connecting would make local devices unreachable or misroute traffic meant for the remote network. "
               "Contact your administrator or change your local network before connecting.";
    };
    const auto address = [](const std::string& a) {
        return "Your local network (192.168.1.0/24) overlaps with the VPN address assigned to this device (" + a +
               "). Connecting would make this device unreachable on your local network. Contact your administrator "
               "before connecting.";
    };
    struct Case {
        std::string profile;
        Items remote;
        std::optional<std::string> message;
    } cases[] = {
        {"fullTunnel", {}, std::nullopt},
        {"fullTunnel", {"10.50.0.0/16", "fd00::/8"}, std::nullopt},
        {"onLan", {}, address("192.168.1.50/24")},
        {"fullTunnel", {"192.168.1.0/24"}, routed("192.168.1.0/24")},
        {"fullTunnel", {"0.0.0.0/0"}, routed("0.0.0.0/0")},
        {"onLan", {"192.168.1.128/25"}, routed("192.168.1.128/25")},
        {"split", {}, routed("192.168.0.0/16")},
        {"bareAddress", {}, address("192.168.1.50")},
        {"missing", {"0.0.0.0/0"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.profile, c.remote), c.message) << c.profile;
}

} // namespace
