// The owner rule, the disconnect workflow by name and as the primary tunnel,
// for accounts and service labels, and the profile commands. Entries made
// directly in the service state stand for tunnels where a running process
// adds nothing; the teardown then finds no process and no marker.
#include <gtest/gtest.h>

#include "TunnelRig.h"
#include "base/Log.h"
#include "daemon/OwnerRule.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CoreRig;
using test::command;
using test::TunnelRig;

// The table expects the exact-case labels AutoConnect, PendingConnect and Unknown as owners to let
// any requester through, while every other owner must match the requester byte for byte. A label
// as the requester counts for nothing: owner "alice" with requester "PendingDisconnect" is
// refused, but owner "Unknown" with that requester is allowed.
TEST(OwnerRule, ServiceOwnedTunnelsAreAnyonesOthersOnlyTheirOwners) {
    struct Case {
        const char* owner;
        const char* requester;
        bool allowed;
    } cases[] = {
        {"AutoConnect", "alice", true},
        {"PendingConnect", "alice", true},
        {"Unknown", "alice", true},
        {"Unknown", "PendingDisconnect", true},
        {"alice", "alice", true},
        // On Linux two names that differ in case are two accounts.
        {"Alice", "aLICE", false},
        {"Émile", "émile", false},
        {"alice", "bob", false},
        {"alice", "PendingDisconnect", false},
        {"alice", "", false},
        // Labels in another letter case are accounts' names like any other.
        {"autoconnect", "bob", false},
        {"UNKNOWN", "bob", false},
        {"PendingDisconnect", "bob", false},
        {"MfaSessionExpired", "bob", false},
    };
    // Each failure prints the row's owner and requester, so the failing case can be told apart in
    // a loop of fourteen rows.
    for (const auto& c : cases)
        EXPECT_EQ(ownerRuleAllows(c.owner, c.requester), c.allowed) << c.owner << " / " << c.requester;
}

// With std::nullopt the command carries no profile name. The disconnect tests use that to ask for
// the primary tunnel, and the delete test uses it as an invalid name.
PipeCommand withName(CommandType type, std::optional<std::string> name) {
    PipeCommand c = command(type);
    c.profileName = std::move(name);
    return c;
}

// Parses every body the fake server recorded for the event endpoint, in the order it received
// them; a body that is not JSON makes json::parse throw and the test fail.
std::vector<json> events(const CoreRig& rig) {
    std::vector<json> out;
    for (const auto& r : rig.server->requestsTo("/api/clients/event")) out.push_back(json::parse(r.body));
    return out;
}

// The expected event body. ClientKey is the state's client id in upper-case text, and LanIp and
// WanIp are expected empty for these tunnels. nlohmann objects compare equal regardless of key
// order.
json disconnectEvent(const CoreRig& rig, const std::string& user, const std::string& tunnel) {
    return {{"ClientKey", rig.state.clientId().upperText()},
            {"EventType", "Disconnect"},
            {"Username", user},
            {"TunnelName", tunnel},
            {"LanIp", ""},
            {"WanIp", ""}};
}

// Waits for the events sent by follow-up tasks: the strand runs in order,
// and each event is one request to the server.
bool eventsArrive(const CoreRig& rig, size_t count) {
    // Passes once at least count events have come, so an extra event is not caught here; the exact
    // vector comparisons that follow each call catch it.
    return test::eventually([&] { return rig.server->requestsTo("/api/clients/event").size() >= count; });
}

TEST(Disconnect, ByNameFollowsTheOwnerRuleForAccounts) {
    struct Case {
        const char* name;
        const char* owner;
        const char* requester;
        // std::nullopt means the disconnect must succeed and send one event; a text is the exact
        // refusal expected.
        std::optional<std::string> error;
    } cases[] = {
        {"another account's tunnel", "bob", "alice", "Not authorized to disconnect another user's tunnel."},
        {"own tunnel", "bob", "bob", std::nullopt},
        // On Linux two names that differ in case are two accounts.
        {"an account named alike in another letter case", "Bob", "bob",
         "Not authorized to disconnect another user's tunnel."},
        {"auto-connected", "AutoConnect", "alice", std::nullopt},
        {"server-connected", "PendingConnect", "alice", std::nullopt},
        {"adopted", "Unknown", "alice", std::nullopt},
        // An account named like a label gains nothing by it.
        {"an account named like a label", "bob", "PendingDisconnect",
         "Not authorized to disconnect another user's tunnel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps one case's state entries and events out of the next case's
        // comparisons.
        CoreRig rig(true);
        rig.state.setConnected("corp", c.owner);
        const PipeResponse reply = rig.dispatch(withName(CommandType::disconnect, "corp"), c.requester);
        if (c.error) {
            EXPECT_EQ(reply, PipeResponse::fail(*c.error));
            // A refusal must leave the entry recorded as connected.
            EXPECT_TRUE(rig.state.isConnected("corp"));
        } else {
            EXPECT_EQ(reply, PipeResponse::ok());
            EXPECT_FALSE(rig.state.isConnected("corp"));
            ASSERT_TRUE(eventsArrive(rig, 1));
            // On success the event names the requester, not the owner: the "auto-connected" row
            // has owner AutoConnect and requester alice, and expects Username "alice".
            EXPECT_EQ(events(rig), std::vector<json>{disconnectEvent(rig, c.requester, "corp")});
        }
    }
}

TEST(Disconnect, RefusalsChangeNothingAndSendNoEvent) {
    CoreRig rig(true);
    rig.state.setConnected("corp", "bob");
    // An unknown name is refused as "not active" even when the requester owns another tunnel; the
    // owner rule never gets a tunnel to check.
    EXPECT_EQ(rig.dispatch(withName(CommandType::disconnect, "lab"), "bob"),
              PipeResponse::fail("Tunnel 'lab' is not active."));
    // With no name, the only tunnel, corp, is the primary one, and alice may not take bob's tunnel
    // down.
    EXPECT_EQ(rig.dispatch(withName(CommandType::disconnect, std::nullopt), "alice"),
              PipeResponse::fail("Not authorized to disconnect another user's tunnel."));
    rig.state.setDisconnected("corp");
    // With nothing recorded, a nameless disconnect has no tunnel to pick and gets its own refusal
    // text.
    EXPECT_EQ(rig.dispatch(withName(CommandType::disconnect, std::nullopt), "alice"),
              PipeResponse::fail("No tunnel is currently active."));
    // A later event would arrive after these; none came before it.
    rig.state.setConnected("x", "alice");
    // This disconnect's event acts as a marker. Follow-up tasks run in order, so any event from
    // the three refusals would come before it and make the one-element comparison fail.
    EXPECT_EQ(rig.dispatch(withName(CommandType::disconnect, "x"), "alice"), PipeResponse::ok());
    ASSERT_TRUE(eventsArrive(rig, 1));
    EXPECT_EQ(events(rig), std::vector<json>{disconnectEvent(rig, "alice", "x")});
}

// The server profile corp is picked although alice owns "aaa". Corp's owner PendingConnect passes
// the owner rule for any requester.
TEST(Disconnect, WithoutANameTakesTheServerProfileFirstAndReportsItsOwner) {
    CoreRig rig(true);
    rig.state.setServerProfileName("corp");
    rig.state.setConnected("aaa", "alice");
    rig.state.setConnected("corp", "PendingConnect");
    // A nameless request must take down exactly the server profile, not every tunnel alice may
    // touch.
    EXPECT_EQ(rig.dispatch(withName(CommandType::disconnect, std::nullopt), "alice"), PipeResponse::ok());
    EXPECT_FALSE(rig.state.isConnected("corp"));
    EXPECT_TRUE(rig.state.isConnected("aaa"));
    ASSERT_TRUE(eventsArrive(rig, 1));
    // Unlike a disconnect by name, the event carries the tunnel's owner "PendingConnect", not the
    // requester alice.
    EXPECT_EQ(events(rig), std::vector<json>{disconnectEvent(rig, "PendingConnect", "corp")});
}

TEST(Disconnect, ServerRequestsTakeANamedTunnelDownWhoeverOwnsIt) {
    CoreRig rig(true);
    rig.state.setConnected("corp", "bob");
    rig.state.setConnected("lab", "carol");
    // A server update naming corp under PendingDisconnect takes it down although bob owns it. The
    // event's Username is the label itself.
    rig.apply({{"IsActive", true}, {"PendingDisconnect", "corp"}});
    // Waiting for the first event before the second update keeps corp's check tied to the first
    // request alone.
    ASSERT_TRUE(eventsArrive(rig, 1));
    EXPECT_FALSE(rig.state.isConnected("corp"));
    // An update whose server profile lab needs MFA takes lab down, and the event names it
    // "MfaSessionExpired".
    rig.apply({{"IsActive", true}, {"ServerProfileName", "lab"}, {"MfaRequired", true}});
    ASSERT_TRUE(eventsArrive(rig, 2));
    EXPECT_FALSE(rig.state.isConnected("lab"));
    EXPECT_EQ(events(rig), (std::vector<json>{disconnectEvent(rig, "PendingDisconnect", "corp"),
                                              disconnectEvent(rig, "MfaSessionExpired", "lab")}));
}

// A real process: the teardown stops it and removes its marker, and the
// system side is undone for the interface it ran on: its DNS entry when it
// has DNS, and no resolver is asked when it has none.
TEST(Disconnect, StopsTheTunnelsProcessAndRemovesItsMarker) {
    // Skips the test unless the process runs with effective user id 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    for (const bool withDns : {true, false}) {
        SCOPED_TRACE(withDns ? "with DNS" : "without DNS");
        TunnelRig t(false);
        std::string profile = test::profileText("10.1.0.0/24");
        // Puts the DNS line at the end of the [Interface] section, just before the "[Peer]"
        // header. If profileText had no such header, find would return npos and insert would
        // throw.
        if (withDns) profile.insert(profile.find("\n[Peer]"), "\nDNS = 10.1.0.1");
        t.rig.configs.saveConfig("alice", "work", profile, false);
        ASSERT_EQ(t.connect("alice", "work"), PipeResponse::ok());
        // Exactly one process must be running before teardown, so the empty check afterwards
        // proves this one was stopped.
        ASSERT_EQ(t.fake.running().size(), 1u);
        // The capture starts after the connect, so only log lines from the teardown are matched.
        LogCapture logs;
        EXPECT_EQ(t.disconnect("alice", "work"), PipeResponse::ok());
        // The process exits asynchronously after the reply, so this polls instead of checking
        // once.
        EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
        EXPECT_EQ(t.markers(), std::vector<std::string>{});
        EXPECT_TRUE(logs.contains("Tunnel 'work' down"));
        const auto calls = t.rig.network.calls();
        // The DNS entry of utun7, the interface this connect ran on, is removed only when the
        // profile set DNS. Without DNS no remove-dns call may appear.
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "remove-dns utun7") != calls.end(), withDns);
    }
}

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The rows fix the order of checks. Content is checked first, so empty content with a bad name
// reports the content. The name comes next, then the directive allow-list before any value, so a
// profile with a bad AllowedIPs and a PostUp reports the PostUp.
TEST(UploadConfig, ChecksInOrderAndStoresOnlyWhatPasses) {
    const std::string good = test::profileText("10.1.0.0/24");
    const auto withEndpoint = [&](const std::string& endpoint) {
        std::string text = good;
        return text.replace(text.find("203.0.113.5:51820"), 17, endpoint);
    };
    const std::string nameText = "Profile name may only contain letters, digits, _ and - (max 50 chars).";
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::optional<std::string> content;
        std::optional<std::string> error;
    };
    // Name length is checked in bytes, not characters. "x" plus 120 U+0301 marks is one character
    // but 1 + 120 × 2 = 241 UTF-8 bytes, over the 229 limit; with 114 marks it is 1 + 228 = 229
    // and passes. Separately, 51 ASCII letters fail the 50-character rule and 50 pass.
    const Case cases[] = {
        {"no content", "work", std::nullopt, "Config content is required."},
        {"empty content, bad name", "a b", "", "Config content is required."},
        {"no name", std::nullopt, good, nameText},
        {"51 characters", std::string(51, 'a'), good, nameText},
        {"a space", "my work", good, nameText},
        {"a path", "../work", good, nameText},
        {"a joiner after a letter", "work\u200d", good, nameText},
        {"a Hangul filler", "\u3164", good, nameText},
        {"tag characters", "work\U000E0041", good, nameText},
        // One character, but a file name too long for the store.
        {"241 bytes", "x" + repeated("\u0301", 120), good, "Profile name is too long: at most 229 bytes in UTF-8."},
        {"a directive outside the allow-list", "work", good + "PostUp = /bin/sh\n",
         "Config directive not allowed: PostUp"},
        {"the allow-list before the values", "work", test::profileText("x") + "PostUp = /bin/sh\n",
         "Config directive not allowed: PostUp"},
        // Values wireguard-go or ip would refuse at every connect.
        {"an allowed IP with more after it", "work", test::profileText("10.77.0.0/24 dev lo table 5"),
         "Invalid value for AllowedIPs: \"10.77.0.0/24 dev lo table 5\""},
        {"an allowed IP and a word", "work", test::profileText("10.77.0.0/24 x"),
         "Invalid value for AllowedIPs: \"10.77.0.0/24 x\""},
        {"an address that is no network", "work", test::profileText("10.1.0.0/24", "10.0.0.2/32 x"),
         "Invalid value for Address: \"10.0.0.2/32 x\""},
        {"an endpoint that is no host and port", "work", withEndpoint("-x:51820"),
         "Invalid value for Endpoint: \"-x:51820\""},
        {"a port out of range", "work", good + "PersistentKeepalive = 70000\n",
         "Invalid value for PersistentKeepalive: \"70000\""},
        // Certain to be refused or to have no effect at connect.
        {"an MTU that leaves no IPv6", "work", test::profileText("fd77::/64", "fd77::2/64\nMTU = 576"),
         "Invalid value for MTU: \"576\": IPv6 needs at least 1280"},
        {"a peer setting in [Interface]", "work", test::profileText("10.1.0.0/24", "10.0.0.2/32\nPersistentKeepalive = 25"),
         "PersistentKeepalive is a [Peer] setting: in [Interface] it has no effect"},
        {"50 characters", std::string(50, 'a'), good, std::nullopt},
        {"letters of any script", "Büro_日本-1", good, std::nullopt},
        {"229 bytes", "x" + repeated("\u0301", 114), good, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so the empty profile list proves the failing case itself stored
        // nothing.
        CoreRig rig(false);
        PipeCommand command = withName(CommandType::uploadConfig, c.profile);
        command.configContent = c.content;
        const PipeResponse reply = rig.dispatch(command, "alice");
        if (c.error) {
            EXPECT_EQ(reply, PipeResponse::fail(*c.error));
            EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{});
        } else {
            EXPECT_EQ(reply, PipeResponse::ok());
            // Every passing row uses the good profile, so success means exactly that one name,
            // that exact content after decryption, and no managed flag, since a user upload is not
            // managed.
            EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{*c.profile});
            EXPECT_EQ(rig.configs.decryptedContent("alice", *c.profile), good);
            EXPECT_FALSE(rig.configs.isManaged("alice", *c.profile));
        }
    }
}

// The last argument of saveConfig marks "work" as managed. An upload still replaces its content,
// while a delete of a managed profile is refused further down.
TEST(UploadConfig, ReplacesEvenAManagedProfile) {
    CoreRig rig(false);
    rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24"), true);
    PipeCommand command = withName(CommandType::uploadConfig, "work");
    command.configContent = test::profileText("10.2.0.0/24");
    EXPECT_EQ(rig.dispatch(command, "alice"), PipeResponse::ok());
    EXPECT_EQ(rig.configs.decryptedContent("alice", "work"), *command.configContent);
}

TEST(GetConfigInfo, ListsTheUsersProfilesAfterClaimingTheStagedOnes) {
    CoreRig rig(false);
    // A missing data payload is read as "{}", so an empty reply and an empty ConfigInfo compare
    // the same. The EXPECT inside still requires success.
    const auto info = [&](const std::string& user) {
        const PipeResponse reply = rig.dispatch(command(CommandType::getConfigInfo), user);
        EXPECT_TRUE(reply.success);
        return ConfigInfo::fromJson(reply.dataJson.value_or("{}"));
    };
    EXPECT_EQ(info("alice"), ConfigInfo{});
    // Dereferences dataJson directly, so this also requires the reply to carry data, with no
    // TunnelName key when alice has no profiles.
    EXPECT_EQ(rig.dispatch(command(CommandType::getConfigInfo), "alice").dataJson->find("TunnelName"),
              std::string::npos);

    rig.configs.saveConfig("alice", "zeta", test::profileText("10.1.0.0/24"), false);
    rig.configs.saveStagedConfig("beta", test::profileText("10.2.0.0/24"));
    // Asking for the info claims the staged "beta" for alice. The expected info carries "beta",
    // "beta.conf" and the sorted list of both of alice's profiles.
    EXPECT_EQ(info("alice"), (ConfigInfo{true, "beta", "beta.conf", {"beta", "zeta"}}));
    // A claimed staged profile is stored as managed, unlike the user-saved "zeta".
    EXPECT_TRUE(rig.configs.isManaged("alice", "beta"));
    // Claimed once, gone for everyone else.
    EXPECT_EQ(info("bob"), ConfigInfo{});
}

// A staged profile that replaces a running tunnel's: the tunnel comes up
// again with the new content, now owned by the claimer, and the only event
// is the new connect's.
TEST(GetConfigInfo, ReconnectsATunnelWhoseProfileWasReplaced) {
    // Skips the test unless the process runs with effective user id 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    TunnelRig t(true);
    t.rig.configs.saveConfig("bob", "corp", test::profileText("10.1.0.0/24"), false);
    ASSERT_EQ(t.connect("bob", "corp"), PipeResponse::ok());
    ASSERT_TRUE(eventsArrive(t.rig, 1));
    // The process ids from before the claim, to tell the restarted process from the old one.
    const auto firstPids = t.fake.running();
    // The staged profile has the same name as bob's running tunnel, so claiming it replaces that
    // tunnel's content.
    t.rig.configs.saveStagedConfig("corp", test::profileText("10.5.0.0/24"));

    const PipeResponse reply = t.rig.dispatch(command(CommandType::getConfigInfo), "alice");
    EXPECT_EQ(ConfigInfo::fromJson(*reply.dataJson), (ConfigInfo{true, "corp", "corp.conf", {"corp"}}));
    // The claim moves the running tunnel's ownership from bob to alice.
    EXPECT_EQ(t.rig.state.entry("corp")->user, "alice");
    // Two set=1 requests count one configuration for the first connect and one for the reconnect.
    EXPECT_EQ(t.requests("set=1"), 2);
    EXPECT_TRUE(test::eventually([&] { return t.fake.running().size() == 1 && t.fake.running() != firstPids; }));
    const auto calls = t.rig.network.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "route utun7 10.5.0.0/24"), calls.end());
    ASSERT_TRUE(eventsArrive(t.rig, 2));
    const auto sent = events(t.rig);
    // The second event is a Connect from alice, not a Disconnect, so the restart sends no teardown
    // event.
    EXPECT_EQ(sent.at(1)["EventType"], "Connect");
    EXPECT_EQ(sent.at(1)["Username"], "alice");
    // Alice disconnects as the new owner, which also ends the process for the next test.
    EXPECT_EQ(t.disconnect("alice", "corp"), PipeResponse::ok());
}

TEST(DeleteProfile, RefusalsAndTheOwnersTeardown) {
    CoreRig rig(true);
    rig.configs.saveConfig("alice", "mine", test::profileText("10.1.0.0/24"), false);
    rig.configs.saveConfig("alice", "pushed", test::profileText("10.2.0.0/24"), true);
    rig.state.setConnected("mine", "alice");
    rig.state.setConnected("pushed", "alice");
    rig.state.setConnected("theirs", "bob");
    // Sends a delete as alice unless another user is given; std::nullopt sends no profile name.
    const auto del = [&](std::optional<std::string> name, const std::string& user = "alice") {
        return rig.dispatch(withName(CommandType::deleteProfile, std::move(name)), user);
    };

    EXPECT_EQ(del(std::nullopt), PipeResponse::fail("Invalid profile name."));
    EXPECT_EQ(del("../mine"), PipeResponse::fail("Invalid profile name."));
    // A managed profile is refused before anything is torn down, so its tunnel stays recorded as
    // connected.
    EXPECT_EQ(del("pushed"), PipeResponse::fail("'pushed' is managed by the administrator."));
    EXPECT_TRUE(rig.state.isConnected("pushed"));
    // Another account's tunnel of a name this user has no file of stays up.
    EXPECT_EQ(del("theirs"), PipeResponse::fail("Profile 'theirs' not found."));
    // A name with no file for this user is refused without touching the tunnel of that name, even
    // though another account runs it.
    EXPECT_TRUE(rig.state.isConnected("theirs"));

    // Deleting alice's own unmanaged profile also takes its running tunnel down, and the event
    // names alice.
    EXPECT_EQ(del("mine"), PipeResponse::ok());
    EXPECT_FALSE(rig.state.isConnected("mine"));
    EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{"pushed"});
    ASSERT_TRUE(eventsArrive(rig, 1));
    EXPECT_EQ(events(rig), std::vector<json>{disconnectEvent(rig, "alice", "mine")});
}

// A name the rule refuses now, stored before it did, is still listed and
// deleted; only a name new to the store must pass the whole rule.
TEST(DeleteProfile, ANameStoredBeforeTheRuleGrewStricter) {
    CoreRig rig(false);
    const std::string joined = "work\u200d";
    // saveConfig writes the joiner name straight into the store without the upload's name rule,
    // and the list still shows it.
    rig.configs.saveConfig("alice", joined, test::profileText("10.1.0.0/24"), false);
    EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{joined});
    PipeCommand upload = withName(CommandType::uploadConfig, joined);
    upload.configContent = test::profileText("10.2.0.0/24");
    // Re-uploading under that name passes through the full rule and is refused.
    EXPECT_FALSE(rig.dispatch(upload, "alice").success);
    // Deletion accepts a name already in the store, so the old profile can still be removed.
    EXPECT_EQ(rig.dispatch(withName(CommandType::deleteProfile, joined), "alice"), PipeResponse::ok());
    EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{});
}

} // namespace
} // namespace tessaron
