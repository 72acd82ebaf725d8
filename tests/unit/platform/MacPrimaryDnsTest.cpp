// The primary DNS server as scutil prints the global DNS state.
#include "platform/macos/MacPrimaryDns.h"

#include <gtest/gtest.h>

#include "unit/tunnel/RecordingRunner.h"

namespace tessaron::platform {
namespace {

// Only a ServerAddresses key at the top level of the outer dictionary counts, and only with that
// exact case. An empty array, a bare value, an array holding data or a dictionary (even after a
// plain first address), and an outer array all give nothing.
TEST(MacPrimaryDns, FirstServerAddressOfThePrintout) {
    struct Case {
        const char* printout;
        std::optional<std::string> server;
    } cases[] = {
        {"<dictionary> {\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n    1 : 8.8.8.8\n  }\n}\n", "192.168.1.1"},
        {"<dictionary> {\n  SearchDomains : <array> {\n    0 : lan\n  }\n  ServerAddresses : <array> {\n"
         "    0 : 2001:db8::53\n  }\n  __CONFIGURATION_ID__ : Default: 0\n}\n",
         "2001:db8::53"},
        // The key of a nested dictionary is not the global one.
        {"<dictionary> {\n  Resolver : <dictionary> {\n    ServerAddresses : <array> {\n      0 : 10.9.9.9\n"
         "    }\n  }\n  ServerAddresses : <array> {\n    0 : 10.0.0.53\n  }\n}\n",
         "10.0.0.53"},
        {"<dictionary> {\n  Resolver : <dictionary> {\n    ServerAddresses : <array> {\n      0 : 10.9.9.9\n"
         "    }\n  }\n}\n",
         std::nullopt},
        {"  No such key\n", std::nullopt},
        {"", std::nullopt},
        {"<dictionary> {\n  ServerAddresses : <array> {\n  }\n}\n", std::nullopt},
        {"<dictionary> {\n  ServerAddresses : 10.0.0.1\n}\n", std::nullopt},
        {"<dictionary> {\n  ServerAddresses : <array> {\n    0 : <data> 0x0a000001\n  }\n}\n", std::nullopt},
        {"<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.0.0.1\n    1 : <dictionary> {\n"
         "    }\n  }\n}\n",
         std::nullopt},
        {"<array> {\n  0 : 10.0.0.1\n}\n", std::nullopt},
        {"<dictionary> {\n  serveraddresses : <array> {\n    0 : 10.0.0.1\n  }\n}\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacPrimaryDns::firstServerAddress(c.printout), c.server) << c.printout;
}

// The runner's outputs are keyed by the whole command line, so the request must match, byte for
// byte, what primaryDnsServer sends, with the input after "<<" included.
TEST(MacPrimaryDns, AsksScutilForTheGlobalState) {
    testing::RecordingRunner runner;
    const std::string request = "/usr/sbin/scutil <<show State:/Network/Global/DNS\n";
    runner.outputs[request] = "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 192.168.7.1\n  }\n}\n";
    MacPrimaryDns dns(runner);
    EXPECT_EQ(dns.primaryDnsServer(), "192.168.7.1");
    // Exactly one command is recorded, so one lookup asks scutil just once.
    EXPECT_EQ(runner.commands, std::vector<std::string>{request});

    // A runner with no entry for the request gives empty output, which yields nullopt as the
    // parser's empty case does.
    testing::RecordingRunner silent; // scutil missing: no output
    EXPECT_EQ(MacPrimaryDns(silent).primaryDnsServer(), std::nullopt);
}

} // namespace
} // namespace tessaron::platform
