// The core's exchange with the management server: heartbeat and explicit
// registration against the real test server, status replies applied field by
// field, and the actions a reply asks for, in their order.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "CoreTestSupport.h"
#include "base/Log.h"
#include "daemon/StatusReply.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::command;
using test::CoreRig;

// The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
// stays a terminator even if the name is cut short. The heartbeat test compares both the Hostname
// field and the fallback Username against this value.
std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Reads registration.json from disk on every call, so a check sees what was persisted rather than
// the state in memory. It throws if the file is missing or is not JSON.
json registrationFile(const CoreRig& rig) { return json::parse(rig.dir.read("registration.json")); }

// Waits for follow-up tasks started on the core's strand before now: the
// strand runs its work in order.
void settle(CoreRig& rig) { rig.run(rig.core.buildTunnelStatus("")); }

// One rig serves every case, in the array's order, so each reply lands on what the one before
// left. The empty case expects key-2 only because the full case set it first.
TEST(StatusReplyProcessing, EveryFieldReachesItsOwner) {
    CoreRig rig(false);
    // Taken once, before any reply is applied. Every saved LastCheckedUtc must equal it, which
    // holds only while nothing advances the rig's clock.
    const std::string wallText = iso8601Utc(rig.clock.wallNow());
    struct Case {
        const char* name;
        json reply;
        std::function<void(CoreRig&)> check;
    };
    // The order of these cases matters: the later ones read state that the earlier ones left
    // behind.
    const Case cases[] = {
        {"full",
         {{"IsActive", true},
          {"HeartbeatIntervalMinutes", 9},
          {"ServerProfileName", "corp"},
          {"ClientApiKey", "key-2"},
          {"SkipConnectivityCheck", true},
          {"AutoConnectEnabled", true},
          {"AutoConnectProfileName", "home"},
          {"TrustedNetworks", json::array({{{"Subnet", "192.168.1.0/24"}, {"PrimaryDns", "192.168.1.1"}}})},
          {"ServerVpnIp", "10.8.0.1"},
          {"ServerHealthUrl", "https://10.8.0.1:9443/health"},
          {"RemoteLanCidrsByProfile", json::array({{{"ProfileName", "corp"}, {"Cidrs", {"10.20.0.0/16"}}}})},
          {"MfaRequired", true},
          {"MfaAuthorizeUrl", "https://mfa.example/a"},
          {"MfaSessionExpiresAt", "2025-03-01T09:00:00Z"},
          {"MfaEnrollmentOpen", true},
          {"MfaEnrollmentUri", "otpauth://totp/x?secret=S"},
          {"MfaApproveNumber", 42}},
         [&](CoreRig& r) {
             EXPECT_TRUE(r.state.isRegistrationActive());
             EXPECT_EQ(registrationFile(r)["IsActive"], true);
             EXPECT_EQ(registrationFile(r)["LastCheckedUtc"], wallText);
             EXPECT_EQ(r.state.getHeartbeatInterval(), 9);
             EXPECT_EQ(r.state.getServerProfileName(), "corp");
             // A ClientApiKey in the reply replaces the key that later requests send.
             EXPECT_EQ(r.backend.currentApiKey(), "key-2");
             EXPECT_TRUE(r.state.getSkipConnectivityCheck());
             // The policy is compared in memory and as decoded from autoconnect.json, so the reply
             // must be both applied and saved.
             const AutoConnectPolicy policy{true, true, "home", {{"192.168.1.0/24", "192.168.1.1"}}};
             EXPECT_EQ(r.autoConnect.policy(), policy);
             EXPECT_EQ(AutoConnectPolicy::decode(r.dir.read("autoconnect.json")), policy);
             EXPECT_EQ(r.state.gatewayProbe("corp"), (GatewayProbeTarget{"10.8.0.1", 9443}));
             EXPECT_EQ(r.state.getRemoteLanCidrs("corp"), std::vector<std::string>{"10.20.0.0/16"});
             const TunnelStatus s = r.state.buildStatusSnapshot("");
             EXPECT_TRUE(s.mfaRequired);
             EXPECT_EQ(s.mfaAuthorizeUrl, "https://mfa.example/a");
             EXPECT_EQ(s.mfaSessionExpiresAt, "2025-03-01T09:00:00Z");
             EXPECT_TRUE(s.mfaEnrollmentOpen);
             EXPECT_EQ(s.mfaEnrollmentUri, "otpauth://totp/x?secret=S");
             EXPECT_EQ(s.mfaApproveNumber, 42);
             // Applying a reply marks the backend reachable, and the empty reply below does so
             // too.
             EXPECT_EQ(s.backendReachable, true);
         }},
        {"empty: everything back to its default but the key",
         json::object(),
         [&](CoreRig& r) {
             // With IsActive absent the machine counts as inactive, and registration.json records
             // false.
             EXPECT_FALSE(r.state.isRegistrationActive());
             EXPECT_EQ(registrationFile(r)["IsActive"], false);
             // With the field absent, the interval returns to its default of 5 minutes.
             EXPECT_EQ(r.state.getHeartbeatInterval(), 5);
             EXPECT_EQ(r.state.getServerProfileName(), std::nullopt);
             // An absent ClientApiKey keeps the current key; it does not go back to key-1.
             EXPECT_EQ(r.backend.currentApiKey(), "key-2");
             EXPECT_FALSE(r.state.getSkipConnectivityCheck());
             EXPECT_EQ(r.autoConnect.policy(), AutoConnectPolicy{});
             EXPECT_EQ(AutoConnectPolicy::decode(r.dir.read("autoconnect.json")), AutoConnectPolicy{});
             // Without RemoteLanCidrsByProfile, the CIDRs from the full case are cleared, not
             // kept.
             EXPECT_EQ(r.state.getRemoteLanCidrs("corp"), std::vector<std::string>{});
             const TunnelStatus s = r.state.buildStatusSnapshot("");
             EXPECT_FALSE(s.mfaRequired);
             EXPECT_EQ(s.mfaAuthorizeUrl, std::nullopt);
             EXPECT_EQ(s.mfaSessionExpiresAt, std::nullopt);
             EXPECT_FALSE(s.mfaEnrollmentOpen);
             EXPECT_EQ(s.mfaEnrollmentUri, std::nullopt);
             EXPECT_EQ(s.mfaApproveNumber, std::nullopt);
             EXPECT_EQ(s.backendReachable, true);
         }},
        {"gateway without a port, any letter case",
         {{"serverprofilename", "corp"}, {"SERVERVPNIP", "10.8.0.1"}, {"ServerHealthUrl", "https://10.8.0.1/health"},
          {"heartbeatintervalminutes", 7}},
         [&](CoreRig& r) {
             // Keys match in any letter case. A health URL with no port gives the probe port 8443.
             EXPECT_EQ(r.state.gatewayProbe("corp"), (GatewayProbeTarget{"10.8.0.1", 8443}));
             EXPECT_EQ(r.state.getHeartbeatInterval(), 7);
         }},
        {"a gateway by name is no gateway",
         {{"ServerProfileName", "corp"}, {"ServerVpnIp", "gateway.example"}},
         [&](CoreRig& r) { EXPECT_EQ(r.state.gatewayProbe("corp"), std::nullopt); }},
        {"an absurd interval is brought into range",
         {{"HeartbeatIntervalMinutes", 1e12}},
         [&](CoreRig& r) { EXPECT_EQ(r.state.getHeartbeatInterval(), StatusReply::maxHeartbeatIntervalMinutes); }},
        {"below one minute",
         {{"HeartbeatIntervalMinutes", -3}},
         [&](CoreRig& r) { EXPECT_EQ(r.state.getHeartbeatInterval(), 1); }},
        {"mistyped fields take their defaults",
         {{"IsActive", "true"}, {"HeartbeatIntervalMinutes", "10"}, {"AutoConnectEnabled", 2},
          {"ClientApiKey", ""}, {"MfaRequired", "yes"}},
         [&](CoreRig& r) {
             // Only a real JSON bool counts, so the text "true" leaves the machine inactive.
             EXPECT_FALSE(r.state.isRegistrationActive());
             // The text "10" is no number, so the interval falls back to 5.
             EXPECT_EQ(r.state.getHeartbeatInterval(), 5);
             // The number 2 is no bool, so auto-connect stays off.
             EXPECT_FALSE(r.autoConnect.isEnabled());
             // An empty ClientApiKey is treated as absent and keeps key-2.
             EXPECT_EQ(r.backend.currentApiKey(), "key-2");
             EXPECT_FALSE(r.state.buildStatusSnapshot("").mfaRequired);
         }},
    };
    // Each reply is applied to the same rig, and then its own check runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.apply(c.reply);
        c.check(rig);
    }
}

// A server is needed here, because the channel only shows in the query of a real version request.
TEST(StatusReplyProcessing, TheChannelFollowsEveryReply) {
    CoreRig rig(true);
    // Sends a version request and returns the target of the most recent one, so each call sees the
    // latest reply's channel.
    auto lastVersionTarget = [&] {
        rig.run(rig.backend.getVersion());
        return rig.server->requestsTo("/api/version/macos").back().target;
    };
    // The channel is sent in lower case: Beta becomes channel=beta.
    rig.apply({{"UpdateChannel", "Beta"}});
    EXPECT_EQ(lastVersionTarget(), "/api/version/macos?channel=beta");
    // A reply without UpdateChannel drops the query, so the channel lasts only until the next
    // reply.
    rig.apply(json::object());
    EXPECT_EQ(lastVersionTarget(), "/api/version/macos");
}

// Every captured line is searched for the secret parts of both the API key and the enrollment URI.
TEST(StatusReplyProcessing, NeverLogsTheReplyOrItsSecrets) {
    CoreRig rig(false);
    LogCapture logs;
    rig.apply({{"ClientApiKey", "SECRET-API-KEY"}, {"MfaEnrollmentUri", "otpauth://totp/x?secret=TOTPSECRET"},
               {"IsActive", true}});
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("SECRET-API-KEY"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("TOTPSECRET"), std::string::npos) << line.message;
    }
}

// A pending config, an invalid and two valid foreign configs, a connect, a disconnect, a delete, a
// log upload and a forced update all arrive in one reply.
TEST(StatusReplyProcessing, PendingActionsRunInTheirOrder) {
    CoreRig rig(true);
    // The server hands out this config when the reply's HasPendingConfig makes the core fetch it.
    rig.server->setPendingConfig({{"FileName", "pushed"}, {"Content", "[Interface]\nPrivateKey = x\n"}});
    // Bob owns "old" and holds the corp tunnel, so both the delete and the disconnect have
    // something to act on.
    rig.configs.saveConfig("bob", "old", "[Interface]\n", false);
    rig.state.setConnected("corp", "bob");
    LogCapture logs;
    rig.apply({{"HasPendingConfig", true},
               {"PendingForeignConfigs",
                json::array({{{"FileName", "carried1"}, {"Content", "a"}},
                             {{"FileName", "../evil"}, {"Content", "b"}},
                             {{"FileName", "carried2"}, {"Content", "c"}}})},
               {"PendingConnect", "lab"},
               {"PendingDisconnect", "corp"},
               {"ServerProfileName", "corp"},
               {"MfaRequired", true},
               {"PendingDeleteProfileName", "old"},
               {"LogUploadRequested", true},
               {"ForceUpdate", true}});
    // Waits for the tasks that the reply queued on the strand before the order is checked.
    settle(rig);

    std::vector<std::string> inOrder;
    // Tunnel, HTTP and log-upload lines come from tasks of their own, and their timing is not
    // fixed. Only the lines of the reply's in-order steps are kept.
    for (const auto& line : logs.lines())
        if (line.message.find("Tunnel ") != 0 && line.message.find("POST ") != 0 && line.message.find("GET ") != 0 &&
            line.message.find("Diagnostic logs uploaded ") != 0)
            inOrder.push_back(line.message);
    // The pending config is staged before the foreign ones. The bad name is skipped without
    // stopping the rest, and the delete comes last.
    const std::vector<std::string> expected = {
        "Staged pending config: pushed",
        "Staged foreign config: carried1",
        "Ignored foreign config with an invalid file name: \"../evil\"",
        "Staged foreign config: carried2",
        "Deleted profile (admin): old",
    };
    EXPECT_EQ(inOrder, expected);
    // The forced update is a task of its own; the server offers nothing newer.
    EXPECT_TRUE(test::eventually([&] { return rig.server->requestsTo("/api/version/macos").size() == 1; }));
    // The connect and the disconnects are tasks of their own. The connect
    // is refused by the registration gate; the first disconnect takes the
    // tunnel down whoever owns it, the second finds it gone. The service
    // state changes once the teardown, off the core, has ended.
    EXPECT_TRUE(test::eventually([&] { return !rig.state.isConnected("corp"); }));
    // The disconnect logs the teardown of corp under its name.
    EXPECT_TRUE(logs.contains("Tunnel 'corp' down"));
    // The log upload is a task of its own too; it reports once the server has answered.
    EXPECT_TRUE(test::eventually([&] { return logs.containsPart("Diagnostic logs uploaded (Admin, "); }));

    // The test does not fix the order of the staged names, so they are sorted before the compare.
    // Contents such as "a" are staged as they come.
    std::vector<std::string> staged = rig.configs.stagedProfileNames();
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged, (std::vector<std::string>{"carried1", "carried2", "pushed"}));
    // Bob's only profile was "old", and nothing claimed the staged ones for him.
    EXPECT_EQ(rig.configs.profiles("bob"), std::vector<std::string>{});
    // The fetch names the client by its id in upper case.
    EXPECT_EQ(rig.server->requestsTo("/api/clients/pending-config").at(0).target,
              "/api/clients/pending-config?clientKey=" + rig.state.clientId().upperText());
}

// Corp is already up and lab is not, so the connect and the disconnect each change nothing. The
// profile-name and MFA changes log nothing either.
TEST(StatusReplyProcessing, ConnectAndDisconnectOnlyWhenTheyChangeSomething) {
    CoreRig rig(false);
    rig.state.setConnected("corp", "bob");
    LogCapture logs;
    rig.apply({{"PendingConnect", "corp"}, {"PendingDisconnect", "lab"}, {"MfaRequired", true}});
    rig.apply({{"ServerProfileName", "lab"}, {"MfaRequired", true}});
    // MfaRequired 2 is no bool and PendingConnect is empty, so this reply asks for no action.
    rig.apply({{"ServerProfileName", "corp"}, {"MfaRequired", 2}, {"PendingConnect", ""}});
    settle(rig);
    // Any captured line at all fails the test.
    for (const auto& line : logs.lines()) ADD_FAILURE() << line.message;
}

// Each case gets a fresh rig whose server answers the pending-config fetch as scripted.
TEST(StatusReplyProcessing, PendingConfigsFromTheServer) {
    struct Case {
        const char* name;
        ts::Behaviour reply;
        std::vector<std::string> staged;
        std::vector<std::string> lines;
    };
    // Lower-case keys are accepted. Empty content or a missing name is dropped without a line. A
    // path or a line break is refused, and the name is logged escaped so it cannot forge a second
    // log line.
    const Case cases[] = {
        {"lower-case keys", ts::Behaviour::json({{"filename", "lab"}, {"content", "[Interface]"}}), {"lab"},
         {"Staged pending config: lab"}},
        {"empty content", ts::Behaviour::json({{"FileName", "lab"}, {"Content", ""}}), {}, {}},
        {"no file name", ts::Behaviour::json({{"Content", "x"}}), {}, {}},
        {"a path", ts::Behaviour::json({{"FileName", "../lab"}, {"Content", "x"}}), {},
         {"Ignored pending config with an invalid file name: \"../lab\""}},
        {"a line break", ts::Behaviour::json({{"FileName", "a\nStaged pending config: b"}, {"Content", "x"}}), {},
         {"Ignored pending config with an invalid file name: \"a\\nStaged pending config: b\""}},
        {"a failed request", ts::Behaviour::respond(500, ""), {}, {"HTTP 500 GET /api/clients/pending-config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRig rig(true);
        rig.server->script("/api/clients/pending-config", c.reply);
        LogCapture logs;
        // The staged names are checked right after this call, so the fetch and the staging finish
        // within the apply.
        rig.apply({{"HasPendingConfig", true}});
        EXPECT_EQ(rig.configs.stagedProfileNames(), c.staged);
        std::vector<std::string> messages;
        for (const auto& line : logs.lines()) messages.push_back(line.message);
        // The request line names the client, which differs per run.
        for (auto& m : messages)
            if (m.rfind("HTTP 500 GET /api/clients/pending-config", 0) == 0) m = "HTTP 500 GET /api/clients/pending-config";
        EXPECT_EQ(messages, c.lines);
    }
}

// Deletes run at once inside apply, and none needs settling before the checks.
TEST(StatusReplyProcessing, ServerOrderedDeletes) {
    CoreRig rig(false);
    rig.configs.saveConfig("bob", "corp", "[Interface]\n", false);
    // The true flag keeps carol's copy off her deletable list, as the sync test shows. The
    // server's delete removes it all the same.
    rig.configs.saveConfig("carol", "corp", "[Interface]\n", true);
    rig.configs.saveStagedConfig("corp", "[Interface]\n");
    rig.configs.saveConfig("bob", "up", "[Interface]\n", false);
    rig.state.setConnected("up", "bob");
    LogCapture logs;
    // A name with a path part is refused and logged, and nothing is deleted.
    rig.apply({{"PendingDeleteProfileName", "../corp"}});
    // The tunnel of "up" is taken down before its profile goes.
    rig.apply({{"PendingDeleteProfileName", "up"}});
    // A name no account holds still logs a deletion.
    rig.apply({{"PendingDeleteProfileName", "ghost"}});
    // The tunnel went first, and no disconnect event was sent for it.
    EXPECT_FALSE(rig.state.isConnected("up"));
    // Bob still has corp, because the "../corp" request was refused.
    EXPECT_EQ(rig.configs.profiles("bob"), (std::vector<std::string>{"corp"}));
    // One delete removes the name from every account and from the staging directory.
    rig.apply({{"PendingDeleteProfileName", "corp"}});
    EXPECT_EQ(rig.configs.profiles("bob"), std::vector<std::string>{});
    EXPECT_EQ(rig.configs.profiles("carol"), std::vector<std::string>{});
    EXPECT_FALSE(rig.configs.hasStagedConfig());
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Ignored request to delete a profile with an invalid name: \"../corp\"",
                            "Tunnel 'up' down",
                            "Deleted profile (admin): up",
                            "Deleted profile (admin): ghost",
                            "Deleted profile (admin): corp",
                        }));
}

// Alice has no profiles, yet the record lists every account's names, sorted and each once: bob's
// zeta and carol's alpha and zeta give alpha, zeta.
TEST(Heartbeat, SendsTheClientRecordAndAppliesTheReply) {
    CoreRig rig(true);
    rig.configs.saveConfig("bob", "zeta", "[Interface]\n", false);
    rig.configs.saveConfig("carol", "alpha", "[Interface]\n", false);
    rig.configs.saveConfig("carol", "zeta", "[Interface]\n", false);
    rig.server->setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 9}});
    // The app counts as seen for the first heartbeat, so TrayRunning is true there.
    rig.state.markAppSeen();
    rig.run(rig.core.heartbeatOnce("alice"));
    // After 16 seconds the mark has lapsed, and the second record says TrayRunning false.
    rig.clock.advance(16s);
    // With no user given, the Username field falls back to the host name.
    rig.run(rig.core.heartbeatOnce(""));

    const auto requests = rig.server->requestsTo("/api/clients/register");
    ASSERT_EQ(requests.size(), 2u);
    const std::string id = rig.state.clientId().upperText();
    const json first = json::parse(requests[0].body);
    EXPECT_EQ(first, (json{{"ClientKey", id},
                           {"Hostname", hostName()},
                           {"HostSid", ""},
                           {"Username", "alice"},
                           {"UserSid", ""},
                           {"Version", "1.11.16"},
                           {"TrayRunning", true},
                           {"Profiles", {"alpha", "zeta"}},
                           {"Platform", "macos"}}));
    const json second = json::parse(requests[1].body);
    EXPECT_EQ(second["Username"], hostName());
    EXPECT_EQ(second["TrayRunning"], false);
    // The reply carried no ClientApiKey, so the second request still sends key-1.
    EXPECT_EQ(requests[1].header("X-Api-Key"), "key-1");

    EXPECT_TRUE(rig.state.isRegistrationActive());
    EXPECT_EQ(rig.state.getHeartbeatInterval(), 9);
    EXPECT_EQ(rig.state.isBackendReachable(), true);
}

// With no server address, reachability stays unknown rather than false.
TEST(Heartbeat, WithoutAServerOrAnswer) {
    CoreRig none(false);
    none.run(none.core.heartbeatOnce("alice"));
    EXPECT_EQ(none.state.isBackendReachable(), std::nullopt);

    CoreRig failing(true);
    failing.server->script("/api/clients/register", ts::Behaviour::respond(500, "{}"));
    failing.run(failing.core.heartbeatOnce("alice"));
    // A server that answers 500 is recorded as unreachable.
    EXPECT_EQ(failing.state.isBackendReachable(), false);
}

// A live registration takes only IsActive from the reply. Interval, key, MFA state and pending
// actions stay as they were.
TEST(LiveRegistration, AppliesOnlyTheActiveFlag) {
    struct Case {
        const char* name;
        std::optional<ts::Behaviour> reply; // none: no server address
        LiveRegistration outcome;
        std::optional<bool> reachable;
        std::optional<bool> saved; // registration.json's IsActive afterwards; none: untouched
    };
    const Case cases[] = {
        {"lower-case key", ts::Behaviour::json({{"isactive", true}}), {true, std::nullopt}, true, true},
        {"empty body", ts::Behaviour::respond(200, ""), {false, std::nullopt}, true, false},
        {"text for the flag", ts::Behaviour::json({{"IsActive", "true"}}), {false, std::nullopt}, true, false},
        {"other fields are ignored",
         ts::Behaviour::json({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1}, {"PendingConnect", "corp"},
                              {"ClientApiKey", "key-2"}, {"MfaRequired", true}}),
         {true, std::nullopt}, true, true},
        {"server error", ts::Behaviour::respond(500, "{}"), {std::nullopt, "Registration server unreachable."},
         false, std::nullopt},
        {"no server", std::nullopt, {std::nullopt, "No backend server configured yet."}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server exists only in the cases that script a reply.
        CoreRig rig(c.reply.has_value());
        if (c.reply) rig.server->script("/api/clients/register", *c.reply);
        // Kept so that the cases which save nothing can prove the file is byte-for-byte unchanged.
        const std::string before = rig.dir.read("registration.json");
        LogCapture logs;
        EXPECT_EQ(rig.run(rig.core.liveRegister("alice")), c.outcome);
        EXPECT_EQ(rig.state.isBackendReachable(), c.reachable);
        // When the flag is saved, LastCheckedUtc is stamped with the rig's wall clock and the
        // state in memory agrees.
        if (c.saved) {
            EXPECT_EQ(registrationFile(rig)["IsActive"], *c.saved);
            EXPECT_EQ(registrationFile(rig)["LastCheckedUtc"], iso8601Utc(rig.clock.wallNow()));
            EXPECT_EQ(rig.state.isRegistrationActive(), *c.saved);
        } else {
            EXPECT_EQ(rig.dir.read("registration.json"), before);
        }
        EXPECT_EQ(rig.state.getHeartbeatInterval(), 5);
        EXPECT_EQ(rig.backend.currentApiKey(), "key-1");
        EXPECT_FALSE(rig.state.buildStatusSnapshot("").mfaRequired);
        // Settling first means a connect queued from PendingConnect would have logged by now.
        settle(rig);
        EXPECT_FALSE(logs.containsPart("Connecting"));
    }
}

// Each case gets a fresh rig. Without a reply there is no server, and the command still succeeds
// with a result that says so.
TEST(SyncCommands, RegisterAnswersWithTheOutcome) {
    struct Case {
        std::optional<json> reply;
        RegistrationResult result;
    };
    const Case cases[] = {
        {json{{"IsActive", true}}, {true, "VPN access is active."}},
        {json{{"IsActive", false}},
         {false, "Registration submitted. Contact your administrator to activate this machine."}},
        {std::nullopt, {false, "Could not reach the registration server. Please try again later."}},
    };
    for (const auto& c : cases) {
        CoreRig rig(c.reply.has_value());
        if (c.reply) rig.server->setStatusReply(*c.reply);
        const PipeResponse reply = rig.dispatch(command(CommandType::registerClient), "alice");
        ASSERT_TRUE(reply.success);
        EXPECT_EQ(RegistrationResult::fromJson(*reply.dataJson), c.result);
        // The registration is sent under the account that issued the command.
        if (c.reply) EXPECT_EQ(json::parse(rig.server->requestsTo("/api/clients/register").at(0).body)["Username"], "alice");
    }
}

// The status answer already holds what its own heartbeat's reply brought: the active flag, the MFA
// fields and auto-connect.
TEST(SyncCommands, SyncStatusReflectsItsOwnHeartbeat) {
    CoreRig rig(true);
    rig.configs.saveConfig("alice", "corp", "[Interface]\n", true);
    rig.configs.saveConfig("alice", "beta", "[Interface]\n", false);
    rig.configs.saveStagedConfig("pushed", "[Interface]\n");
    rig.server->setStatusReply({{"IsActive", true}, {"MfaRequired", true}, {"MfaApproveNumber", 17},
                                {"ServerProfileName", "CORP"}, {"AutoConnectEnabled", true}});
    const PipeResponse reply = rig.dispatch(command(CommandType::syncStatus), "alice");
    ASSERT_TRUE(reply.success);
    const TunnelStatus status = TunnelStatus::fromJson(*reply.dataJson);
    EXPECT_EQ(status.registrationIsActive, true);
    EXPECT_TRUE(status.mfaRequired);
    EXPECT_EQ(status.mfaApproveNumber, 17);
    EXPECT_EQ(status.backendReachable, true);
    EXPECT_TRUE(status.autoConnectEnabled);
    // Both of alice's profiles are listed. Only beta, which was saved without the true flag, is
    // deletable.
    EXPECT_EQ(status.availableProfiles, (std::vector<std::string>{"corp", "beta"}));
    EXPECT_EQ(status.deletableProfiles, std::vector<std::string>{"beta"});
    EXPECT_TRUE(status.hasStagedConfig);
    EXPECT_EQ(status.backendUrl, rig.server->baseUrl());
    EXPECT_FALSE(status.backendUnconfigured);
    EXPECT_EQ(json::parse(rig.server->requestsTo("/api/clients/register").at(0).body)["Username"], "alice");
}

// The server stalls, yet the command is answered at once. The offline request goes out afterwards.
TEST(SyncCommands, NotifyOfflineAnswersAtOnce) {
    CoreRig rig(true);
    rig.server->script("/api/clients/offline", ts::Behaviour::stall());
    EXPECT_EQ(rig.dispatch(command(CommandType::notifyOffline)), PipeResponse::ok());
    ASSERT_TRUE(test::eventually([&] { return !rig.server->requestsTo("/api/clients/offline").empty(); }));
    EXPECT_EQ(rig.server->requestsTo("/api/clients/offline").at(0).target,
              "/api/clients/offline?clientKey=" + rig.state.clientId().upperText());
}

// The setting is written to autoconnect.json, and the next reply's AutoConnectEnabled overrides
// it.
TEST(SyncCommands, SetAutoConnectHoldsUntilTheNextReply) {
    CoreRig rig(false);
    PipeCommand on = command(CommandType::setAutoConnect);
    on.autoConnectEnabled = true;
    EXPECT_EQ(rig.dispatch(on), PipeResponse::ok());
    EXPECT_EQ(AutoConnectPolicy::decode(rig.dir.read("autoconnect.json")),
              (AutoConnectPolicy{false, true, std::nullopt, {}}));
    rig.apply({{"AutoConnectEnabled", false}});
    EXPECT_FALSE(rig.autoConnect.isEnabled());
    // The file is readable by its owner only.
    EXPECT_EQ(test::fileMode(rig.autoConnect.path()), 0600u);
}

// A directory stands where the file belongs, so the write fails for any user.
TEST(SyncCommands, SetAutoConnectReportsAFailedWrite) {
    CoreRig rig(false);
    // A directory where the file belongs: the write cannot land, even for root.
    ASSERT_TRUE(std::filesystem::create_directory(rig.autoConnect.path()));
    LogCapture logs;
    PipeCommand on = command(CommandType::setAutoConnect);
    on.autoConnectEnabled = true;
    // The failure text joins the path and the system's error message. The reply and the log line
    // must both carry exactly this text.
    const std::string failure = "Could not write " + rig.autoConnect.path() + ": Is a directory";
    EXPECT_EQ(rig.dispatch(on), PipeResponse::fail(failure));
    // The setting holds in memory until the next reply, as after a good write.
    EXPECT_TRUE(rig.autoConnect.isEnabled());
    // The failed write leaves exactly one line, an error.
    std::vector<LogLine> lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].error);
    EXPECT_EQ(lines[0].message, failure);
    // Nothing half-written is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("autoconnect.json.tmp"), std::string::npos) << entry.path();
}

} // namespace
} // namespace tessaron
