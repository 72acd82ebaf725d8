/*
 * Tests StatusReply::read, which turns the JSON body of a status reply into typed fields. For any
 * field that is absent or of the wrong type it falls back to a default rather than failing.
 * Literal JSON goes through the read helper below, and the tests check defaults, range limits,
 * address and port extraction, list filtering and the typing of flags and requests. Keys match
 * regardless of letter case, as the lowercase keys in several cases show.
 */
#include "daemon/StatusReply.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

using nlohmann::json;

// The text is parsed first, so each case must be a valid JSON document; StatusReply::read sees
// only the parsed value.
StatusReply read(const char* text) { return StatusReply::read(json::parse(text)); }

TEST(StatusReply, AnEmptyReplyIsEveryDefault) {
    // A root that is an array or null gives the same defaults as an empty object.
    for (const char* text : {"{}", "[]", "null"}) {
        const StatusReply r = read(text);
        EXPECT_FALSE(r.isActive);
        // Five minutes and port 8443 are the defaults the later tests fall back to.
        EXPECT_EQ(r.heartbeatIntervalMinutes, 5);
        EXPECT_EQ(r.serverProfileName, std::nullopt);
        EXPECT_EQ(r.updateChannel, std::nullopt);
        EXPECT_EQ(r.clientApiKey, std::nullopt);
        EXPECT_FALSE(r.skipConnectivityCheck);
        EXPECT_TRUE(r.trustedNetworks.empty());
        EXPECT_FALSE(r.autoConnectEnabled);
        EXPECT_EQ(r.autoConnectProfileName, std::nullopt);
        EXPECT_EQ(r.serverVpnIp, std::nullopt);
        EXPECT_EQ(r.serverHealthPort, 8443);
        EXPECT_TRUE(r.remoteLanCidrs.empty());
        EXPECT_FALSE(r.mfa.required);
        EXPECT_EQ(r.mfa.authorizeUrl, std::nullopt);
        EXPECT_EQ(r.mfa.sessionExpiresAt, std::nullopt);
        EXPECT_FALSE(r.mfa.enrollmentOpen);
        EXPECT_EQ(r.mfa.enrollmentUri, std::nullopt);
        EXPECT_EQ(r.mfa.approveNumber, std::nullopt);
        EXPECT_FALSE(r.hasPendingConfig);
        EXPECT_TRUE(r.carriedProfiles.empty());
        EXPECT_EQ(r.pendingConnect, std::nullopt);
        EXPECT_EQ(r.pendingDisconnect, std::nullopt);
        EXPECT_EQ(r.pendingDelete, std::nullopt);
        EXPECT_FALSE(r.logUploadRequested);
        EXPECT_FALSE(r.forceUpdate);
    }
}

TEST(StatusReply, TheIntervalIsBroughtIntoRange) {
    // Whole numbers below 1 are raised to 1, and those above the maximum are lowered to it. A
    // float with no fraction counts as whole. A fraction such as 2.5, a string, null, a boolean,
    // or a value past the signed 64-bit range all give the default 5. For example, 307445734
    // minutes is 18446744040000000000 ns, under UINT64_MAX; one more minute gives
    // 18446744100000000000, so 307445735 is clamped.
    const std::pair<const char*, int64_t> cases[] = {
        {"7", 7},           {"0", 1},      {"-3", 1},    {"10.0", 10},     {"2.5", 5},
        {R"("10")", 5},     {"null", 5},   {"true", 5},  {"1e12", StatusReply::maxHeartbeatIntervalMinutes},
        {"307445734", 307445734},          {"307445735", StatusReply::maxHeartbeatIntervalMinutes},
        {"9223372036854775807", StatusReply::maxHeartbeatIntervalMinutes},
        {"-9223372036854775808", 1},       {"18446744073709551615", 5},
    };
    for (const auto& [value, minutes] : cases) {
        const std::string text = std::string(R"({"HeartbeatIntervalMinutes":)") + value + "}";
        EXPECT_EQ(read(text.c_str()).heartbeatIntervalMinutes, minutes) << value;
    }
    // The lowercase spelling of the key is still found.
    EXPECT_EQ(read(R"({"heartbeatintervalminutes":7})").heartbeatIntervalMinutes, 7);
    // The largest number of minutes whose nanoseconds fit 64 unsigned bits.
    EXPECT_LE(static_cast<unsigned __int128>(StatusReply::maxHeartbeatIntervalMinutes) * 60'000'000'000u, UINT64_MAX);
    EXPECT_GT(static_cast<unsigned __int128>(StatusReply::maxHeartbeatIntervalMinutes + 1) * 60'000'000'000u,
              UINT64_MAX);
}

TEST(StatusReply, GatewayOnlyAsAnAddressAndThePortOnlyWhenNamed) {
    // Only a literal IPv4 or IPv6 address is kept. A host name, a trailing space, an embedded NUL,
    // a three-part address, or a bare number all leave the gateway unset.
    const std::pair<const char*, std::optional<std::string>> addresses[] = {
        {R"("10.8.0.1")", "10.8.0.1"},
        {R"("fd00::1")", "fd00::1"},
        {R"("")", std::nullopt},
        {R"("gateway.example")", std::nullopt},
        {R"("10.8.0.1 ")", std::nullopt},
        {R"("10.8.0.1\u0000x")", std::nullopt},
        {R"("10.8.0")", std::nullopt},
        {"167772161", std::nullopt},
    };
    for (const auto& [value, address] : addresses) {
        const std::string text = std::string(R"({"ServerVpnIp":)") + value + "}";
        EXPECT_EQ(read(text.c_str()).serverVpnIp, address) << value;
    }
    // The port comes only from an explicit port in a string URL, including one after a bracketed
    // IPv6 host. No port, an unparsable or empty string, an out-of-range port such as 99999, or a
    // number instead of a string all keep 8443.
    const std::pair<const char*, int64_t> ports[] = {
        {R"("https://10.8.0.1:9443/health")", 9443},
        {R"("http://gw:80")", 80},
        {R"("https://[fd00::1]:7443/")", 7443},
        {R"("https://10.8.0.1/health")", 8443},
        {R"("not a url")", 8443},
        {R"("https://10.8.0.1:99999/")", 8443},
        {R"("")", 8443},
        {"9443", 8443},
    };
    for (const auto& [value, port] : ports) {
        const std::string text = std::string(R"({"ServerHealthUrl":)") + value + "}";
        EXPECT_EQ(read(text.c_str()).serverHealthPort, port) << value;
    }
}

TEST(StatusReply, ListsKeepOnlyUsableElementsInOrder) {
    // A trusted network needs a non-empty string Subnet; a PrimaryDns of the wrong type is dropped
    // while its entry stays, and an empty one is kept as empty. A remote LAN entry needs a
    // non-empty name and a non-empty Cidrs array, inside which non-strings are dropped but an
    // empty string stays. A carried profile needs a non-empty string name and content.
    const StatusReply r = read(R"({
        "TrustedNetworks": [{"subnet": "192.168.1.0/24"}, {"Subnet": ""}, "10.0.0.0/8",
                            {"Subnet": "10.1.0.0/16", "PrimaryDns": ""}, {"Subnet": "10.2.0.0/16", "PrimaryDns": 5},
                            {"Subnet": 7}],
        "RemoteLanCidrsByProfile": [{"ProfileName": "corp", "Cidrs": [5, "10.20.0.0/16"]},
                                    {"ProfileName": "lab", "Cidrs": []},
                                    {"ProfileName": "", "Cidrs": ["10.9.0.0/16"]},
                                    {"profilename": "edge", "cidrs": ["", "10.30.0.0/16"]},
                                    {"ProfileName": "solo"}, 3],
        "PendingForeignConfigs": [{"FileName": "corp", "Content": "[Interface]"}, {"FileName": "", "Content": "x"},
                                  {"FileName": "x", "Content": ""}, {"filename": "../etc", "content": "y"}, "z",
                                  {"FileName": "n", "Content": 1}]
    })");
    const std::vector<TrustedNetwork> networks = {
        {"192.168.1.0/24", std::nullopt}, {"10.1.0.0/16", ""}, {"10.2.0.0/16", std::nullopt}};
    EXPECT_EQ(r.trustedNetworks, networks);
    const std::vector<std::pair<std::string, std::vector<std::string>>> lans = {
        {"corp", {"10.20.0.0/16"}}, {"edge", {"", "10.30.0.0/16"}}};
    EXPECT_EQ(r.remoteLanCidrs, lans);
    // Names are checked against the profile-name rule when they are staged.
    const std::vector<CarriedProfile> carried = {{"corp", "[Interface]"}, {"../etc", "y"}};
    EXPECT_EQ(r.carriedProfiles, carried);
}

TEST(StatusReply, EveryFieldAsSent) {
    // The numbers 1 and 1.0 count as true, and 42.0 reads as the integer 42. An empty
    // ServerProfileName is kept as empty rather than unset.
    const StatusReply r = read(R"({
        "IsActive": 1, "ServerProfileName": "", "UpdateChannel": "BETA", "ClientApiKey": "k2",
        "SkipConnectivityCheck": true, "AutoConnectEnabled": true, "AutoConnectProfileName": "home",
        "MfaRequired": true, "MfaAuthorizeUrl": "https://mfa", "MfaSessionExpiresAt": "soon",
        "MfaEnrollmentOpen": 1, "MfaEnrollmentUri": "otpauth://totp/x?secret=S", "MfaApproveNumber": 42.0,
        "HasPendingConfig": true, "PendingConnect": "a", "PendingDisconnect": "b",
        "PendingDeleteProfileName": "c", "LogUploadRequested": 1.0, "ForceUpdate": true
    })");
    EXPECT_TRUE(r.isActive);
    EXPECT_EQ(r.serverProfileName, "");
    EXPECT_EQ(r.updateChannel, "BETA");
    EXPECT_EQ(r.clientApiKey, "k2");
    EXPECT_TRUE(r.skipConnectivityCheck);
    EXPECT_TRUE(r.autoConnectEnabled);
    EXPECT_EQ(r.autoConnectProfileName, "home");
    EXPECT_TRUE(r.mfa.required);
    EXPECT_EQ(r.mfa.authorizeUrl, "https://mfa");
    EXPECT_EQ(r.mfa.sessionExpiresAt, "soon");
    EXPECT_TRUE(r.mfa.enrollmentOpen);
    EXPECT_EQ(r.mfa.enrollmentUri, "otpauth://totp/x?secret=S");
    EXPECT_EQ(r.mfa.approveNumber, 42);
    EXPECT_TRUE(r.hasPendingConfig);
    EXPECT_EQ(r.pendingConnect, "a");
    EXPECT_EQ(r.pendingDisconnect, "b");
    EXPECT_EQ(r.pendingDelete, "c");
    EXPECT_TRUE(r.logUploadRequested);
    EXPECT_TRUE(r.forceUpdate);
}

TEST(StatusReply, MistypedRequestsAskForNothing) {
    // A string, 2 or -1 gives false, so a flag counts only as a boolean or the value one. An
    // empty, numeric or null name asks for nothing, unlike the empty ServerProfileName kept above.
    // 1.5 gives no approve number because it has a fraction.
    const StatusReply r = read(R"({"ForceUpdate": "true", "LogUploadRequested": 2, "HasPendingConfig": "yes",
        "PendingConnect": "", "PendingDisconnect": 3, "PendingDeleteProfileName": null, "MfaApproveNumber": 1.5,
        "IsActive": "true", "MfaRequired": -1})");
    EXPECT_FALSE(r.forceUpdate);
    EXPECT_FALSE(r.logUploadRequested);
    EXPECT_FALSE(r.hasPendingConfig);
    EXPECT_EQ(r.pendingConnect, std::nullopt);
    EXPECT_EQ(r.pendingDisconnect, std::nullopt);
    EXPECT_EQ(r.pendingDelete, std::nullopt);
    EXPECT_EQ(r.mfa.approveNumber, std::nullopt);
    EXPECT_FALSE(r.isActive);
    EXPECT_FALSE(r.mfa.required);
}

} // namespace
} // namespace tessaron
