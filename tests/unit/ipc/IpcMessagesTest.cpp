/*
 * Checks the JSON texts of the pipe messages: PipeCommand requests, PipeResponse replies and the
 * result records a reply carries as DataJson text. Decoding is checked by tables that pair an
 * input text with the exact IpcDecodeError::describe() text it must give, or with success.
 * Encoding is checked against exact strings and by round trips through fromJson. The status and
 * reply encoders are also compared byte for byte with the same tree written by nlohmann's
 * ordered_json, over a list of awkward byte strings.
 */
#include "ipc/IpcMessages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tessaron;
using nlohmann::json;

namespace {

// Turns one decode into a comparable string: the describe() text of the IpcDecodeError thrown, or
// "" when fromJson accepts the text, so one table column holds both outcomes; any other exception
// escapes and fails the test.
std::string decodeError(std::string_view text) {
    try {
        PipeCommand::fromJson(text);
    } catch (const IpcDecodeError& e) {
        return e.describe();
    }
    return "";
}

// Command must be an integer from 0 to 13, so 14, -1 and 2^64-1 fail on their value, while "2" and
// 2.5 fail on their type first. A null Command counts as missing, and so does the lowercase key,
// since keys match case-sensitively. Unknown keys such as Extra are accepted, and so is null for
// an optional field such as ProfileName.
TEST(PipeCommand, DecodeTable) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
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
        // The payload is one JSON value and nothing else: white space may
        // follow it, nothing more, a NUL included.
        {"{\"Command\":2} \n\t", ""},
        {"{\"Command\":2} x", "invalid JSON"},
        {"{\"Command\":2}{}", "invalid JSON"},
        {"{\"Command\":2}\0"s, "invalid JSON"},
        {"{\"Command\":2}\0{\"Command\":0}"s, "invalid JSON"},
        {"{\"Command\":2}\0garbage"s, "invalid JSON"},
        {"{\"Command\":2} \0 "s, "invalid JSON"},
        {"\0{\"Command\":2}"s, "invalid JSON"},
        {"{\"Command\":2,\"ProfileName\":\"a\0b\"}"s, "invalid JSON"},
        {"{\"Command\":2,\"ProfileName\":\"a\\u0000b\"}", ""}, // escaped, a NUL is text
    };
    // Each row is checked on its own; streaming the text names the failing row in the output.
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
}

// An error names only a key and what was wrong with it, never the bytes that were read.
TEST(PipeCommand, DecodeErrorsNeverQuoteTheInput) {
    // An arbitrary marker: if it appears in an error text at all, the input was echoed.
    const std::string secret = "c2DtqtR6BTipfQ7sUDXlvmeqlN3exl0cp6OxvJ8s";
    // The marker sits in three failure paths: a string cut off before its end (invalid JSON), a
    // Command of the wrong type, and an array where MfaCode needs text.
    for (const std::string text : {R"({"Command":0,"ConfigContent":)" + std::string("\"") + secret,
                                   R"({"Command":")" + secret + R"("})",
                                   R"({"Command":0,"MfaCode":[")" + secret + R"("]})"}) {
        const auto error = decodeError(text);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

// An unset optional field writes no key at all, not null, so a bare status request encodes as
// Command alone.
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

// 0xFF and 0xFE are not valid UTF-8; toJson writes U+FFFD (EF BF BD) for each of them instead of
// throwing, so the decoded name holds two replacement characters between a and b.
TEST(PipeCommand, InvalidUtf8IsReplacedNotThrown) {
    PipeCommand c{CommandType::connect};
    c.profileName = std::string("a\xFF\xFE" "b");
    std::string text;
    ASSERT_NO_THROW(text = c.toJson());
    EXPECT_EQ(PipeCommand::fromJson(text).profileName, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// Every raw value from 0 to 13 maps to a command and back to the same number, and the values just
// outside that range map to none.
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

// A failure reply always writes IsLanConflict, false unless given, after Error, and it writes no
// DataJson.
TEST(PipeResponse, FailureEncoding) {
    EXPECT_EQ(PipeResponse::fail("x").toJson(), R"({"Success":false,"Error":"x","IsLanConflict":false})");
    EXPECT_EQ(PipeResponse::fail("x", true).toJson(), R"({"Success":false,"Error":"x","IsLanConflict":true})");
}

// Success is required and must be a boolean, a null IsLanConflict reads as false, and DataJson
// must be text, so an object there fails. The 18-byte view holds the 16-byte object, then a NUL
// and an x.
TEST(PipeResponse, DecodeTable) {
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":true})"), PipeResponse::ok());
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":true,"IsLanConflict":null})").isLanConflict, false);
    EXPECT_EQ(PipeResponse::fromJson(R"({"Success":false,"Error":"e","IsLanConflict":true})"),
              PipeResponse::fail("e", true));
    EXPECT_THROW(PipeResponse::fromJson(R"({"Error":"e"})"), IpcDecodeError);
    EXPECT_THROW(PipeResponse::fromJson(R"({"Success":1})"), IpcDecodeError);
    EXPECT_THROW(PipeResponse::fromJson(R"({"Success":true,"DataJson":{}})"), IpcDecodeError);
    // A reply, like a request, is one JSON value and nothing after it.
    EXPECT_THROW(PipeResponse::fromJson(std::string_view("{\"Success\":true}\0x", 18)), IpcDecodeError);
}

// The record is first encoded to its own JSON text, and that text becomes a string inside the
// reply, so its quotes come out escaped; the receiver decodes twice, first the reply and then the
// record from dataJson. A RegistrationResult without a message writes no Message key.
TEST(PipeResponse, ResultRecordTravelsAsText) {
    auto reply = PipeResponse::ok(RegistrationResult{true, std::nullopt});
    ASSERT_TRUE(reply.dataJson);
    EXPECT_EQ(*reply.dataJson, R"({"IsActive":true})");
    EXPECT_EQ(reply.toJson(), R"({"Success":true,"DataJson":"{\"IsActive\":true}","IsLanConflict":false})");
    auto back = PipeResponse::fromJson(reply.toJson());
    EXPECT_EQ(RegistrationResult::fromJson(*back.dataJson), (RegistrationResult{true, std::nullopt}));
}

// The eleven keys TunnelStatus writes even when every optional field is unset.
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

// Each required key is tried twice: removed, which must fail with "missing key" and that key's
// name, and set to null, which must fail as well.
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

// The status and reply texts are written without building a JSON tree; they
// must read exactly as the library writes the same tree, for any text.
std::string libraryDump(const nlohmann::ordered_json& j) {
    // -1 gives compact output with no indentation, false keeps non-ASCII as raw UTF-8, and replace
    // writes U+FFFD for invalid UTF-8 instead of throwing. The hand-written encoders must match
    // all three choices.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
void putIfPresent(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// ordered_json keeps insertion order, so this sequence is the key order expected of
// TunnelStatus::toJson; moving a key here or in the encoder fails the comparison.
std::string libraryStatus(const TunnelStatus& s) {
    nlohmann::ordered_json j;
    j["IsConnected"] = s.isConnected;
    j["IsVerified"] = s.isVerified;
    putIfPresent(j, "ConnectedUser", s.connectedUser);
    putIfPresent(j, "TunnelName", s.tunnelName);
    putIfPresent(j, "ConnectedSince", s.connectedSince);
    // Starting from an explicit array makes an empty tunnel list dump as [] and not as null.
    nlohmann::ordered_json tunnels = nlohmann::ordered_json::array();
    for (const auto& t : s.connectedTunnels) {
        nlohmann::ordered_json i;
        i["Name"] = t.name;
        i["IsVerified"] = t.isVerified;
        putIfPresent(i, "ConnectedUser", t.connectedUser);
        putIfPresent(i, "ConnectedSince", t.connectedSince);
        tunnels.push_back(i);
    }
    j["ConnectedTunnels"] = tunnels;
    putIfPresent(j, "RegistrationIsActive", s.registrationIsActive);
    j["HasStagedConfig"] = s.hasStagedConfig;
    j["UpdateAvailable"] = s.updateAvailable;
    j["AvailableProfiles"] = s.availableProfiles;
    j["DeletableProfiles"] = s.deletableProfiles;
    j["AutoConnectEnabled"] = s.autoConnectEnabled;
    j["MfaRequired"] = s.mfaRequired;
    putIfPresent(j, "MfaAuthorizeUrl", s.mfaAuthorizeUrl);
    putIfPresent(j, "MfaSessionExpiresAt", s.mfaSessionExpiresAt);
    j["MfaEnrollmentOpen"] = s.mfaEnrollmentOpen;
    putIfPresent(j, "MfaEnrollmentUri", s.mfaEnrollmentUri);
    putIfPresent(j, "MfaApproveNumber", s.mfaApproveNumber);
    putIfPresent(j, "BackendUrl", s.backendUrl);
    putIfPresent(j, "BackendReachable", s.backendReachable);
    j["BackendUnconfigured"] = s.backendUnconfigured;
    return libraryDump(j);
}

// The reply in its expected order: Success, then Error and DataJson when set, then IsLanConflict.
std::string libraryReply(const PipeResponse& r) {
    nlohmann::ordered_json j;
    j["Success"] = r.success;
    putIfPresent(j, "Error", r.error);
    putIfPresent(j, "DataJson", r.dataJson);
    j["IsLanConflict"] = r.isLanConflict;
    return libraryDump(j);
}

TEST(TunnelStatus, TextsReadAsTheLibraryWritesThem) {
    std::string everyByte;
    // Every byte value from 0 to 255 once; the first 128 of them also form everyAscii.
    for (int c = 0; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
    std::string everyAscii = everyByte.substr(0, 128);
    // Control characters, quotes and backslashes, an embedded NUL, multibyte UTF-8 and byte
    // sequences that are not valid UTF-8.
    const std::vector<std::string> texts = {
        "", "office", "a\"b\\c/d", "\b\t\n\f\r\x01\x1F\x7F", std::string("nul\0x", 5), everyAscii, everyByte,
        "B\xC3\xBCro", "\xF0\x9F\x98\x80", "\xFF\xFE", "a\xC3", "\xED\xA0\x80", "x\xE2\x80\xA8y",
        "B\xC3\xBCro\n\"2\"\\\x7F", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\xEF\xBF\xBF",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        // u is the next text, wrapping from the last back to the first, so fields pair two
        // different texts in both orders.
        const std::string& u = texts[(i + 1) % texts.size()];
        TunnelStatus s;
        s.isConnected = i % 2 == 0;
        s.connectedUser = t;
        s.tunnelName = u;
        s.connectedSince = t + u;
        s.connectedTunnels = {{t, true, u, std::nullopt}, {u, false, std::nullopt, t}};
        s.registrationIsActive = i % 3 == 0;
        s.availableProfiles = texts;
        s.deletableProfiles = {u, t};
        s.mfaAuthorizeUrl = t;
        // Odd rows put a value a few steps above INT64_MIN into MfaApproveNumber; even rows leave
        // it unset, so its key is dropped.
        s.mfaApproveNumber = i % 2 ? std::optional<int64_t>(INT64_MIN + static_cast<int64_t>(i)) : std::nullopt;
        s.mfaEnrollmentUri = u;
        s.backendUrl = t;
        s.backendReachable = i % 2 == 1;
        EXPECT_EQ(s.toJson(), libraryStatus(s)) << i;
        EXPECT_EQ(libraryStatus(TunnelStatus()), TunnelStatus().toJson());

        // The whole status travels as DataJson text, so each of its bytes is escaped a second time
        // inside the reply.
        const PipeResponse withData = PipeResponse::ok(s);
        EXPECT_EQ(withData.toJson(), libraryReply(withData)) << i;
        const PipeResponse failure = PipeResponse::fail(t + u, i % 2 == 0);
        EXPECT_EQ(failure.toJson(), libraryReply(failure)) << i;
        // A reply built from a plain string, which may itself be invalid UTF-8, must also come out
        // as the library writes it.
        const PipeResponse raw = PipeResponse::ok(t);
        EXPECT_EQ(raw.toJson(), libraryReply(raw)) << i;
    }
}

// INT64_MIN tests the most negative number, and the second tunnel has both of its optional fields
// absent.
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

// Each case starts from a valid default status and replaces one key: a tunnel object with Name
// alone, a number where a tunnel object belongs, a number in a list of names, a fraction or a
// value above INT64_MAX for the signed number, and text where a boolean belongs.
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

// Defaults write only their required keys. ConfigInfo needs Profiles as well as HasConfig, and
// RegistrationResult needs IsActive.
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
