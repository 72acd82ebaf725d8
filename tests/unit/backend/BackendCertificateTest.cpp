// A management server whose certificate does not check out gets nothing.
#include <gmock/gmock.h>

#include "BackendTestSupport.h"
#include "base/Log.h"

namespace tessaron::test {
namespace {

// Default server options except for the certificate the test server presents.
ts::ServerOptions withCertificate(ts::Certificate certificate) {
    ts::ServerOptions o;
    o.certificate = certificate;
    return o;
}

// Each instance starts the fixture's server with the parameter's certificate, passed in the
// constructor so it is in place before any test body runs.
class BackendCertificate : public BackendFixture, public ::testing::WithParamInterface<ts::Certificate> {
protected:
    BackendCertificate() : BackendFixture(withCertificate(GetParam())) {}
};

// Only the register failure is logged, as one non-error line. The other calls fail silently:
// getWanIp yields an empty string and downloadVerified throws Error instead of returning false.
TEST_P(BackendCertificate, EveryRequestFails) {
    auto& c = makeClient();
    LogCapture logs;
    EXPECT_FALSE(run(c.registerClient(kClientId, "mac-01", "alice", {}, true)));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, ::testing::StartsWith("POST /api/clients/register failed: "));
    EXPECT_FALSE(lines[0].error);

    logs.clear();
    EXPECT_FALSE(run(c.confirmMfaEnrollment(kClientId, "123456")));
    EXPECT_FALSE(run(c.uploadLogs(kClientId, "gz", "Admin")));
    EXPECT_EQ(run(c.getWanIp()), "");
    EXPECT_THROW(run(c.downloadVerified("/downloads/x.pkg", "ab", dataDir + "/x.pkg")), Error);
    EXPECT_TRUE(logs.lines().empty());
    // The handshake failed, so no request ever reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// One instance presents a certificate for the wrong host name and one that is not issued by a
// trusted authority. The lambda gives each a readable test name.
INSTANTIATE_TEST_SUITE_P(Untrusted, BackendCertificate,
                         ::testing::Values(ts::Certificate::wrongName, ts::Certificate::untrusted),
                         [](const auto& info) {
                             return info.param == ts::Certificate::wrongName ? "WrongName" : "SelfSigned";
                         });

using BackendTrustStore = BackendFixture;

// With caFile cleared the test authority is no longer trusted, so even the server's default
// certificate fails the handshake and the version request logs its failure.
TEST_F(BackendTrustStore, TheTestCaIsNotTrustedWithoutBeingNamed) {
    auto o = options();
    o.caFile.clear();
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    LogCapture logs;
    EXPECT_FALSE(run(c.getVersion()));
    EXPECT_TRUE(logs.containsPart("GET /api/version/macos failed: "));
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace tessaron::test
