// The gateway health probe against the test server's gateway listener,
// whose certificate is self-signed and names another host.
#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "backend/Verifier.h"
#include "base/Log.h"

namespace tessaron::test {
namespace {

using ts::Behaviour;

// probe runs Verifier::probeGatewayHealth on the runtime's blocking pool and waits for its result.
// The 20.0 default timeout is in the same unit as the shorter 2.0 passed by the stall test.
class GatewayProbe : public BackendFixture {
protected:
    bool probe(std::string ip, int port, double timeout = 20.0) {
        return run(Verifier::probeGatewayHealth(runtime.blockingPool(), std::move(ip), port, timeout));
    }
};

TEST_F(GatewayProbe, OnlyA200IsHealthy) {
    // A case without a behaviour leaves the gateway listener's own reply in place, and the first
    // row expects that reply to count as healthy. Each row clears the scripts and the recorded
    // requests first, so exactly one request belongs to it.
    struct Case {
        const char* name;
        std::optional<Behaviour> behaviour;
        bool healthy;
    } cases[] = {
        {"200 from a self-signed gateway", std::nullopt, true},
        {"200 with any body", Behaviour::respond(200, "<html>down</html>", "text/html"), true},
        {"204", Behaviour::respond(204, ""), false},
        {"500", Behaviour::respond(500, "{}"), false},
        {"redirect", Behaviour::redirect("https://127.0.0.1/health"), false},
        {"reset", Behaviour::reset(), false},
    };
    LogCapture logs;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server.clearScripts();
        server.clearRequests();
        if (tc.behaviour) server.scriptGateway(*tc.behaviour);
        EXPECT_EQ(probe("127.0.0.1", server.gatewayPort()), tc.healthy);
        auto sent = server.requests();
        // A single request per case shows that a failing answer is not retried and that a redirect
        // is not followed.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].listener, "gateway");
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].target, "/health");
        // The probe sends no API key and no User-Agent header.
        EXPECT_FALSE(sent[0].header("X-Api-Key"));
        EXPECT_FALSE(sent[0].header("User-Agent"));
    }
    // No case, failing ones included, writes a log line.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GatewayProbe, AStallEndsAfterTheTimeout) {
    server.scriptGateway(Behaviour::stall());
    EXPECT_FALSE(probe("127.0.0.1", server.gatewayPort(), 2.0));
}

TEST_F(GatewayProbe, OnlyLiteralAddressesAreProbed) {
    // Host names, an empty string, a trailing path, an IPv6 literal and the short form "127.1" are
    // all refused, as are ports outside 0–65535.
    for (const char* host : {"localhost", "127.0.0.1.nip.invalid", "", "127.0.0.1/x", "::1", "127.1"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(probe(host, server.gatewayPort()));
    }
    EXPECT_FALSE(probe("127.0.0.1", 70000));
    EXPECT_FALSE(probe("127.0.0.1", -1));
    // No refused input reached the server, so these checks happen before any connection is made.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayProbe, ClosedPortIsUnhealthy) {
    const int port = server.gatewayPort();
    // Stopping the server leaves its former port closed, so the connection is refused.
    server.stop();
    EXPECT_FALSE(probe("127.0.0.1", port));
}

} // namespace
} // namespace tessaron::test
