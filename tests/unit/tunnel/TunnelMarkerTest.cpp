/*
 * Checks how TunnelMarker is written to JSON and read back. toJson is compared against exact
 * strings, so key order and the omission of absent optional fields are fixed here, and fromJson of
 * that output must equal the marker that produced it. Table-driven cases feed hand-written JSON to
 * fromJson and either check whether a marker comes back or compare one optional field. A bad
 * required field refuses the whole marker. A bad owner, routes or dns reads as absent and leaves
 * the marker usable, but a stopping flag that is not a boolean refuses it.
 */
#include "tunnel/TunnelMarker.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

TEST(TunnelMarker, RoundTrip) {
    // Constructor arguments run profile, iface, pid, endpoint host and process identity, with an
    // optional owner as the sixth, as the owned marker below shows.
    TunnelMarker full{"work", "utun5", 4242, "203.0.113.5", platform::ProcessIdentity{"/usr/bin/wireguard-go", "b:12"}};
    // Exact comparison: keys come out as profile, iface, pid, endpointHost, process, with the
    // identity nested as exe and start, so reordering the output breaks this string.
    EXPECT_EQ(full.toJson(), R"({"profile":"work","iface":"utun5","pid":4242,"endpointHost":"203.0.113.5",)"
                             R"("process":{"exe":"/usr/bin/wireguard-go","start":"b:12"}})");
    // The read-back marker must equal the original, which shows that no field is lost on the way
    // through.
    EXPECT_EQ(TunnelMarker::fromJson(full.toJson()), full);

    TunnelMarker owned{"work", "utun5", 4242, std::nullopt, std::nullopt, "alice"};
    // An absent endpoint host and process leave no key at all rather than a null, and the owner
    // then follows pid directly.
    EXPECT_EQ(owned.toJson(), R"({"profile":"work","iface":"utun5","pid":4242,"owner":"alice"})");
    EXPECT_EQ(TunnelMarker::fromJson(owned.toJson()), owned);

    TunnelMarker bare{"home", "utun0", 7, std::nullopt, std::nullopt};
    EXPECT_EQ(bare.toJson(), R"({"profile":"home","iface":"utun0","pid":7})");
    EXPECT_EQ(TunnelMarker::fromJson(bare.toJson()), bare);
}

// Written right after the spawn, before the interface is known, and again
// once it is; only the final marker lacks the key.
TEST(TunnelMarker, ProvisionalRoundTrip) {
    // An empty iface is written as an empty string, not left out, and the provisional flag is what
    // lets fromJson accept it, as the reading table checks.
    TunnelMarker starting{"work", "", 4242, std::nullopt, platform::ProcessIdentity{"/usr/bin/wireguard-go", "b:12"}};
    starting.provisional = true;
    EXPECT_EQ(starting.toJson(), R"({"profile":"work","iface":"","pid":4242,)"
                                 R"("process":{"exe":"/usr/bin/wireguard-go","start":"b:12"},"provisional":true})");
    EXPECT_EQ(TunnelMarker::fromJson(starting.toJson()), starting);
    // Filling in the interface while the flag is still set must also survive the round trip.
    starting.iface = "utun5";
    EXPECT_EQ(TunnelMarker::fromJson(starting.toJson()), starting);
}

// Only whether fromJson returns a marker is checked. A null endpointHost and unknown keys are
// ignored. pid must be a positive integer, and 2147483648, one past the largest 32-bit signed
// value, is refused. iface must have the accepted form, so eth0 and names with a semicolon or path
// parts fail. An empty iface passes only with provisional true, and provisional must be a boolean.
TEST(TunnelMarker, ReadingTable) {
    struct Case {
        const char* json;
        bool valid;
    } cases[] = {
        {R"({"profile":"work","iface":"utun5","pid":1,"endpointHost":null,"extra":[1]})", true},
        {R"({"iface":"utun5","pid":12})", false},
        {R"({"profile":"work","pid":12})", false},
        {R"({"profile":"work","iface":"utun5"})", false},
        {R"({"profile":"work","iface":"utun5","pid":0})", false},
        {R"({"profile":"work","iface":"utun5","pid":-4})", false},
        {R"({"profile":"work","iface":"utun5","pid":2147483648})", false},
        {R"({"profile":"work","iface":"utun5","pid":1.5})", false},
        {R"({"profile":"work","iface":"utun5","pid":"12"})", false},
        {R"({"profile":"work","iface":"utun5","pid":12,"endpointHost":7})", false},
        {R"({"profile":"work","iface":"utun5","pid":12,"endpointHost":["203.0.113.5"]})", false},
        {R"({"profile":"../etc","iface":"utun5","pid":12})", false},
        // A name stored before the rule refused invisible code points still
        // runs, and its tunnel is adopted.
        {R"({"profile":"work\u200d","iface":"utun5","pid":12})", true},
        {R"({"profile":"work","iface":"utun5;reboot","pid":12})", false},
        {R"({"profile":"work","iface":"../../x","pid":12})", false},
        {R"({"profile":"work","iface":"eth0","pid":12})", false},
        {R"([1,2])", false},
        {"not json", false},
        {"", false},
        {R"({"profile":"work","iface":"","pid":12})", false},
        {R"({"profile":"work","iface":"","pid":12,"provisional":true})", true},
        {R"({"profile":"work","iface":"utun5","pid":12,"provisional":false})", true},
        {R"({"profile":"work","iface":"eth0","pid":12,"provisional":true})", false},
        {R"({"profile":"work","iface":"utun5","pid":12,"provisional":"yes"})", false},
    };
    // Streaming the JSON names the failing case, since the loop alone would report only this line.
    for (const auto& c : cases) EXPECT_EQ(TunnelMarker::fromJson(c.json).has_value(), c.valid) << c.json;
}

// The owner is optional: markers of earlier versions have none, and one of
// another form counts as none rather than spoiling the marker.
TEST(TunnelMarker, Owner) {
    // Every case must still parse, and only the owner is compared, so an empty, numeric or null
    // owner becomes nullopt without refusing the marker.
    struct Case {
        const char* json;
        std::optional<std::string> owner;
    } cases[] = {
        {R"({"profile":"work","iface":"utun5","pid":12,"owner":"alice"})", "alice"},
        {R"({"profile":"work","iface":"utun5","pid":12,"owner":"AutoConnect"})", "AutoConnect"},
        {R"({"profile":"work","iface":"utun5","pid":12})", std::nullopt},
        {R"({"profile":"work","iface":"utun5","pid":12,"owner":""})", std::nullopt},
        {R"({"profile":"work","iface":"utun5","pid":12,"owner":7})", std::nullopt},
        {R"({"profile":"work","iface":"utun5","pid":12,"owner":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto marker = TunnelMarker::fromJson(c.json);
        ASSERT_TRUE(marker) << c.json;
        EXPECT_EQ(marker->owner, c.owner) << c.json;
    }
}

// The routes a tunnel came up with are optional too: markers of earlier
// versions have none, and routes of another form count as none.
TEST(TunnelMarker, Routes) {
    TunnelMarker routed{"work", "utun5", 4242, std::nullopt, std::nullopt, "alice"};
    // TunnelRoutes takes the allowed IPs first and the addresses second, matching the order of the
    // two JSON keys.
    routed.routes = TunnelRoutes{{"10.77.0.0/24", "fd00::/8"}, {"10.77.0.2/32"}};
    EXPECT_EQ(routed.toJson(), R"({"profile":"work","iface":"utun5","pid":4242,"owner":"alice",)"
                               R"("routes":{"allowedIps":["10.77.0.0/24","fd00::/8"],"addresses":["10.77.0.2/32"]}})");
    EXPECT_EQ(TunnelMarker::fromJson(routed.toJson()), routed);

    // Both arrays are required and every element must be a string; otherwise routes reads as
    // nullopt. Extra keys inside the object are ignored, and two empty arrays give an empty
    // TunnelRoutes, which is not the same as nullopt.
    struct Case {
        const char* routes;
        std::optional<TunnelRoutes> read;
    } cases[] = {
        {R"({"allowedIps":[],"addresses":[]})", TunnelRoutes{}},
        {R"({"allowedIps":["0.0.0.0/0"],"addresses":[],"extra":1})", TunnelRoutes{{"0.0.0.0/0"}, {}}},
        {R"({"allowedIps":["10.0.0.0/8"]})", std::nullopt},
        {R"({"allowedIps":["10.0.0.0/8",7],"addresses":[]})", std::nullopt},
        {R"({"allowedIps":"10.0.0.0/8","addresses":[]})", std::nullopt},
        {R"(["10.0.0.0/8"])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each routes value is spliced into an otherwise valid marker, so ASSERT_TRUE pins down
        // that a bad routes object never refuses the marker.
        const std::string json =
            std::string(R"({"profile":"work","iface":"utun5","pid":12,"routes":)") + c.routes + "}";
        const auto marker = TunnelMarker::fromJson(json);
        ASSERT_TRUE(marker) << json;
        EXPECT_EQ(marker->routes, c.read) << json;
    }
    EXPECT_EQ(TunnelMarker::fromJson(R"({"profile":"work","iface":"utun5","pid":12})")->routes, std::nullopt);
}

} // namespace

// A marker records the DNS its tunnel applied, so that a restart can put it
// back, and that its disconnect has begun, so that a restart finishes it.
// DNS of another form, or values no resolver's command line may take, count
// as none.
TEST(TunnelMarker, DnsAndStopping) {
    TunnelMarker marker{"work", "utun5", 4242, std::nullopt, std::nullopt, "alice"};
    marker.dns = TunnelDns{{"10.77.0.1", "fd00::53"}, {"corp.example"}};
    marker.stopping = true;
    EXPECT_EQ(marker.toJson(), R"({"profile":"work","iface":"utun5","pid":4242,"owner":"alice",)"
                               R"("dns":{"servers":["10.77.0.1","fd00::53"],"searchDomains":["corp.example"]},)"
                               R"("stopping":true})");
    EXPECT_EQ(TunnelMarker::fromJson(marker.toJson()), marker);

    // Both lists are required and every entry must be a string. A server starting with a dash, any
    // entry holding a space or a line break, and an empty search domain each make the whole dns
    // read as nullopt.
    struct Case {
        const char* dns;
        std::optional<TunnelDns> read;
    } cases[] = {
        {R"({"servers":[],"searchDomains":[]})", TunnelDns{}},
        {R"({"servers":["10.0.0.1"],"searchDomains":[],"extra":1})", TunnelDns{{"10.0.0.1"}, {}}},
        {R"({"servers":["10.0.0.1"]})", std::nullopt},
        {R"({"servers":["10.0.0.1",7],"searchDomains":[]})", std::nullopt},
        {R"({"servers":["-h"],"searchDomains":[]})", std::nullopt},
        {R"({"servers":["10.0.0.1 10.0.0.2"],"searchDomains":[]})", std::nullopt},
        {R"({"servers":["10.0.0.1"],"searchDomains":["a b"]})", std::nullopt},
        {R"({"servers":["10.0.0.1"],"searchDomains":["corp\nnameserver 1.2.3.4"]})", std::nullopt},
        {R"({"servers":["10.0.0.1"],"searchDomains":["--interface=eth0"]})", TunnelDns{{"10.0.0.1"}, {"--interface=eth0"}}},
        {R"({"servers":["10.0.0.1"],"searchDomains":[""]})", std::nullopt},
        {R"(["10.0.0.1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"profile":"work","iface":"utun5","pid":12,"dns":)") + c.dns + "}";
        const auto read = TunnelMarker::fromJson(json);
        ASSERT_TRUE(read) << json;
        EXPECT_EQ(read->dns, c.read) << json;
        // stopping defaults to false whenever the key is absent.
        EXPECT_FALSE(read->stopping);
    }
    const auto earlier = TunnelMarker::fromJson(R"({"profile":"work","iface":"utun5","pid":12})");
    EXPECT_EQ(earlier->dns, std::nullopt);
    EXPECT_FALSE(earlier->stopping);
    // Unlike dns, a stopping value that is not a boolean refuses the entire marker rather than
    // reading as false.
    EXPECT_EQ(TunnelMarker::fromJson(R"({"profile":"work","iface":"utun5","pid":12,"stopping":1})"), std::nullopt);
}
