#include "tunnel/EndpointLookup.h"

#include "ScriptedNameServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tessaron;
using test::ScriptedNameServer;

namespace {

const std::string keyA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string keyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string withEndpoints(const std::vector<std::string>& endpoints) {
    std::string text = "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.0.0.2/32\n";
    for (const auto& endpoint : endpoints)
        text += "[Peer]\nPublicKey = " + keyB + "\nEndpoint = " + endpoint + "\nAllowedIPs = 10.0.0.0/24\n";
    return text;
}

// The outcome of a lookup: its addresses, or the text of what it threw.
struct Outcome {
    EndpointAddresses addresses;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    for (const auto& [name, address] : o.addresses) out << name << "=" << address << " ";
    return out << o.error;
}

Outcome lookUp(const std::string& server, const std::string& config, std::chrono::milliseconds deadline) {
    asio::io_context io;
    TunnelEngineOptions options;
    options.endpointNameServers.servers = {server};
    options.endpointLookupDeadline = deadline;
    const EndpointLookup lookup(io.get_executor(), options);
    auto result = asio::co_spawn(io, lookup.addressesFor(config), asio::use_future);
    io.run();
    try {
        return Outcome{result.get(), {}};
    } catch (const Error& e) {
        return Outcome{{}, e.describe()};
    }
}

} // namespace

// A profile's endpoint names are looked up together, each at the family it
// has; literals (a zoned IPv6 one too) are asked of no one; the first name in
// the profile without an address fails the lookup naming it, whether its
// server said so or stayed silent until the one deadline.
TEST(EndpointLookup, AProfilesNamesResolveTogetherOrTheFirstWithoutAddressIsNamed) {
    ScriptedNameServer server({
        {"gw4.test", {{"198.51.100.7"}, {"2001:db8::7"}, false}},
        {"gw6.test", {{}, {"2001:db8::6"}, false}},
        {"quiet.test", {{}, {}, true}},
    });
    constexpr std::chrono::seconds generous{30};
    constexpr std::chrono::milliseconds passing{1500};
    const struct {
        std::vector<std::string> endpoints;
        std::chrono::milliseconds deadline;
        Outcome expected;
    } cases[] = {
        {{"gw4.test:51820", "gw6.test:51821", "gw4.test:51822"},
         generous,
         {{{"gw4.test", "198.51.100.7"}, {"gw6.test", "2001:db8::6"}}, {}}},
        {{"203.0.113.5:1", "[fe80::1%veth-c]:51820", "[fd00::1]:51820"}, generous, {{}, {}}},
        {{"gw4.test:51820", "none.test:51820", "quiet.test:1"},
         passing,
         {{}, "Could not resolve the endpoint host 'none.test'"}},
        {{"quiet.test:1", "none.test:51820"}, passing, {{}, "Could not resolve the endpoint host 'quiet.test'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoints.front());
        EXPECT_EQ(lookUp(server.server(), withEndpoints(c.endpoints), c.deadline), c.expected);
    }
    EXPECT_EQ(server.asked("fe80::1%veth-c"), 0);
    EXPECT_EQ(server.asked("[fe80::1%veth-c]"), 0);
    EXPECT_EQ(lookUp(server.server(), "[Peer]\n", generous), (Outcome{{}, "config has no [Interface] PrivateKey"}));
}
