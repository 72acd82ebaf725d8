#include "ipc/IpcMessages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tessaron;
using nlohmann::json;

namespace {

std::string decodeError(std::string_view text) {
    try {
        PipeCommand::fromJson(text);
    } catch (const IpcDecodeError& e) {
        return e.describe();
    }
    return "";
}

TEST(PipeCommand, DecodeTable) {
    struct Case {
        const char* text;
        const char* error; // empty: decodes
    } cases[] = {
        {R"({"Command":2})", ""},
        {R"({"Command":13,"Extra":[1,2]})", ""},
        {R"({"Command":14})", "Command: 14 is not a command"},
        {R"({"Command":-1})", "Command: -1 is not a command"},
        {R"({"Command":18446744073709551615})", "Command: 18446744073709551615 is not a command"},
        {R"({"Command":"2"})", "Command: expected an integer"},
        {R"({"Command":2.5})", "Command: expected an integer"},
        {R"({"Command":null})", "missing key Command"},
        {R"({"command":2})", "missing key Command"},
        {R"({})", "missing key Command"},
        {R"([2])", "expected a JSON object"},
        {R"({"Command":0,"ProfileName":5})", "ProfileName: expected text"},
        {R"({"Command":8,"AutoConnectEnabled":"yes"})", "AutoConnectEnabled: expected a boolean"},
        {R"({"Command":0,"ProfileName":null})", ""},
        {"{\"Command\":0,\"ConfigContent\":\"PrivateKey = secret", "invalid JSON"},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
}

TEST(PipeCommand, DecodeErrorsNeverQuoteTheInput) {
    const std::string secret = "c2VjcmV0LWtleS1tYXRlcmlhbC1kby1ub3QtbG9n";
    for (const std::string text : {R"({"Command":0,"ConfigContent":)" + std::string("\"") + secret,
                                   R"({"Command":")" + secret + R"("})",
                                   R"({"Command":0,"MfaCode":[")" + secret + R"("]})"}) {
        const auto error = decodeError(text);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

TEST(PipeCommand, StatusRequestHasOnlyTheCommand) {
    auto c = PipeCommand::fromJson(R"({"Command":2})");
    EXPECT_EQ(c.command, CommandType::status);
    EXPECT_EQ(c, PipeCommand{CommandType::status});
    EXPECT_EQ(PipeCommand{CommandType::status}.toJson(), R"({"Command":2})");
}

TEST(PipeCommand, RoundTripOfEveryField) {
    PipeCommand c{CommandType::uploadConfig, "[Interface]\nPrivateKey = x\n", "Büro", true, "123456",
                  "vpn.example.com"};
    EXPECT_EQ(c.toJson(),
              R"({"Command":3,"ConfigContent":"[Interface]\nPrivateKey = x\n","ProfileName":"Büro",)"
              R"("AutoConnectEnabled":true,"MfaCode":"123456","BackendDns":"vpn.example.com"})");
    EXPECT_EQ(PipeCommand::fromJson(c.toJson()), c);
}

TEST(PipeCommand, InvalidUtf8IsReplacedNotThrown) {
    PipeCommand c{CommandType::connect};
    c.profileName = std::string("a\xFF\xFE" "b");
    std::string text;
    ASSERT_NO_THROW(text = c.toJson());
    EXPECT_EQ(PipeCommand::fromJson(text).profileName, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(CommandType, RawValues) {
    for (int raw = 0; raw <= 13; ++raw) {
        auto c = commandTypeFromRaw(raw);
        ASSERT_TRUE(c);
        EXPECT_EQ(rawValue(*c), raw);
    }
    EXPECT_FALSE(commandTypeFromRaw(14));
    EXPECT_FALSE(commandTypeFromRaw(-1));
    EXPECT_EQ(commandName(CommandType::registerClient), "register");
}

TEST(PipeResponse, FailureEncoding) {
    EXPECT_EQ(PipeResponse::fail("x").toJson(), R"({"Success":false,"Error":"x","IsLanConflict":false})");
    EXPECT_EQ(PipeResponse::fail("x", true).toJson(), R"({"Success":false,"Error":"x","IsLanConflict":true})");
}

TEST(PipeResponse, DecodeTable) {
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":true})"), PipeResponse::ok());
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":true,"IsLanConflict":null})").isLanConflict, false);
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":false,"Error":"e","IsLanConflict":true})"),
              PipeResponse::fail("e", true));
    EXPECT_THROW(PipeResponse::fromJson(R"({"Error":"e"})"), IpcDecodeError);
    EXPECT_THROW(PipeResponse::fromJson(R"({"Success":1})"), IpcDecodeError);
    EXPECT_THROW(PipeResponse::fromJson(R"({"Success":true,"DataJson":{}})"), IpcDecodeError);
}

TEST(PipeResponse, ResultRecordTravelsAsText) {
    auto reply = PipeResponse::ok(RegistrationResult{true, std::nullopt});
    ASSERT_TRUE(reply.dataJson);
    EXPECT_EQ(*reply.dataJson, R"({"IsActive":true})");
    EXPECT_EQ(reply.toJson(), R"({"Success":true,"DataJson":"{\"IsActive\":true}","IsLanConflict":false})");
    auto back = PipeResponse::fromJson(reply.toJson());
    EXPECT_EQ(RegistrationResult::fromJson(*back.dataJson), (RegistrationResult{true, std::nullopt}));
}

const char* const requiredStatusKeys[] = {"IsConnected",       "IsVerified",          "ConnectedTunnels",
                                          "HasStagedConfig",   "UpdateAvailable",     "AvailableProfiles",
                                          "DeletableProfiles", "AutoConnectEnabled",  "MfaRequired",
                                          "MfaEnrollmentOpen", "BackendUnconfigured"};

TEST(TunnelStatus, DefaultEncodesExactlyTheRequiredKeys) {
    const auto text = TunnelStatus().toJson();
    auto j = json::parse(text);
    EXPECT_EQ(j.size(), 11u);
    for (const char* key : requiredStatusKeys) EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(TunnelStatus::fromJson(text), TunnelStatus());
}

TEST(TunnelStatus, EachRequiredKeyMissingFailsTheWholeRecord) {
    for (const char* key : requiredStatusKeys) {
        auto j = json::parse(TunnelStatus().toJson());
        j.erase(key);
        try {
            TunnelStatus::fromJson(j.dump());
            ADD_FAILURE() << key << " missing decoded";
        } catch (const IpcDecodeError& e) {
            EXPECT_EQ(e.describe(), std::string("missing key ") + key);
        }
        j[key] = nullptr;
        EXPECT_THROW(TunnelStatus::fromJson(j.dump()), IpcDecodeError) << key << " null";
    }
}

TEST(TunnelStatus, FullRoundTrip) {
    TunnelStatus s;
    s.isConnected = true;
    s.isVerified = true;
    s.connectedUser = "alice";
    s.tunnelName = "office";
    s.connectedSince = "2026-12-16T06:00:00Z";
    s.connectedTunnels = {{"office", true, "alice", "2026-12-16T06:00:00Z"}, {"lab", false, std::nullopt, std::nullopt}};
    s.registrationIsActive = false;
    s.hasStagedConfig = true;
    s.availableProfiles = {"office", "lab"};
    s.deletableProfiles = {"lab"};
    s.mfaApproveNumber = INT64_MIN;
    s.mfaEnrollmentUri = "otpauth://totp/x";
    s.backendUrl = "https://vpn.example.com";
    s.backendReachable = true;
    EXPECT_EQ(TunnelStatus::fromJson(s.toJson()), s);
}

TEST(TunnelStatus, WrongTypesFail) {
    const std::pair<const char*, json> bad[] = {
        {"ConnectedTunnels", json::array({json{{"Name", "x"}}})},
        {"ConnectedTunnels", json::array({1})},
        {"AvailableProfiles", json::array({1})},
        {"MfaApproveNumber", 1.5},
        {"MfaApproveNumber", 18446744073709551615ull},
        {"BackendReachable", "true"},
    };
    for (const auto& [key, value] : bad) {
        auto j = json::parse(TunnelStatus().toJson());
        j[key] = value;
        EXPECT_THROW(TunnelStatus::fromJson(j.dump()), IpcDecodeError) << key << " " << value.dump();
    }
}

TEST(ResultRecords, DefaultsAndRoundTrips) {
    EXPECT_EQ(ConfigInfo().toJson(), R"({"HasConfig":false,"Profiles":[]})");
    ConfigInfo info{true, "office", "office.conf", {"office", "lab"}};
    EXPECT_EQ(ConfigInfo::fromJson(info.toJson()), info);
    EXPECT_THROW(ConfigInfo::fromJson(R"({"HasConfig":true})"), IpcDecodeError);

    EXPECT_EQ(VersionCheckResult().toJson(), R"({"UpdateAvailable":false})");
    VersionCheckResult v{true, "1.11.16", "1.12.0", "notes"};
    EXPECT_EQ(VersionCheckResult::fromJson(v.toJson()), v);

    EXPECT_EQ(RegistrationResult::fromJson(R"({"IsActive":false,"Message":"m"})"),
              (RegistrationResult{false, "m"}));
    EXPECT_THROW(RegistrationResult::fromJson(R"({"Message":"m"})"), IpcDecodeError);
}

} // namespace
