// Profiles the management server pushes, from the reply to the store: how
// many one reply may stage, what the staging directory may hold, what a
// failed write or a full store tells, and the value checks that a pushed or
// stored profile meets as an upload does.
#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "TunnelRig.h"
#include "base/Log.h"

namespace tessaron {
namespace {

using nlohmann::json;
using test::command;
using test::CoreRig;

json carried(const std::string& name, const std::string& content) {
    return json{{"FileName", name}, {"Content", content}};
}

PipeCommand connectTo(const std::string& profile) {
    PipeCommand c = command(CommandType::connect);
    c.profileName = profile;
    return c;
}

size_t entriesIn(const std::string& directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

std::vector<std::string> messages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) out.push_back(line.message);
    return out;
}

size_t linesHolding(const LogCapture& logs, const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(fragment) != std::string::npos;
    return n;
}

// A core past the registration gate, with no tunnel engine behind it.
struct ActiveRig : CoreRig {
    ActiveRig() : CoreRig(false) { state.updateRegistration(true); }
    // A status reply that keeps the machine active.
    void push(const json& profiles) { apply({{"IsActive", true}, {"PendingForeignConfigs", profiles}}); }
};

TEST(PushedProfiles, OneReplyStagesAtMostAThousand) {
    ActiveRig rig;
    json list = json::array();
    for (int i = 0; i < 1005; ++i) list.push_back(carried("p" + std::to_string(i), test::profileText("10.1.0.0/24")));
    LogCapture logs;
    rig.push(list);
    EXPECT_EQ(rig.configs.stagedProfileNames().size(), 1000u);
    EXPECT_EQ(linesHolding(logs, "Staged foreign config: "), 1000u);
    EXPECT_TRUE(logs.contains("Left out 5 of the 1005 foreign configs of one reply: at most 1000 are staged from a reply"));
    // The first thousand, in the reply's order.
    EXPECT_TRUE(std::filesystem::exists(rig.dir.file("staged/p999.conf")));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("staged/p1000.conf")));
}

TEST(PushedProfiles, TheStagingDirectoryHoldsAtMostTheStoresLimits) {
    struct Case {
        const char* name;
        std::function<void(CoreRig&)> fill; // what the directory holds before the push
        std::string refusal;
    };
    const Case cases[] = {
        {"a thousand files",
         [](CoreRig& rig) {
             for (int i = 0; i < 1000; ++i) rig.dir.write("staged/s" + std::to_string(i) + ".conf", "# staged\n");
         },
         "The staging directory is full: at most 1000 profiles."},
        {"sixteen mebibytes",
         [](CoreRig& rig) { rig.dir.write("staged/big.conf", std::string((16u << 20) - 100, '#')); },
         "The staging directory is full: at most 16 MiB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActiveRig rig;
        c.fill(rig);
        const size_t before = entriesIn(rig.dir.file("staged"));
        LogCapture logs;
        rig.push(json::array({carried("late", test::profileText("10.1.0.0/24")),
                              carried("later", test::profileText("10.2.0.0/24"))}));
        EXPECT_EQ(entriesIn(rig.dir.file("staged")), before);
        EXPECT_EQ(messages(logs),
                  std::vector<std::string>{"Could not stage foreign config \"late\" nor the 1 after it: " + c.refusal});
        // A replacement of what is staged takes no more room.
        logs.clear();
        const std::string existing = c.name == std::string("sixteen mebibytes") ? "big" : "s7";
        rig.push(json::array({carried(existing, test::profileText("10.3.0.0/24"))}));
        EXPECT_EQ(messages(logs), std::vector<std::string>{"Staged foreign config: " + existing});
    }
}

TEST(PushedProfiles, AFailedStagingWriteIsLoggedAndTheNextPushStagesIt) {
    ActiveRig rig;
    // Where the staging directory should be, a file: no write can succeed.
    std::filesystem::remove_all(rig.dir.file("staged"));
    rig.dir.write("staged", "in the way");
    LogCapture logs;
    rig.push(json::array({carried("pushed1", test::profileText("10.1.0.0/24"))}));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].error);
    EXPECT_EQ(logs.lines()[0].message.rfind("Could not stage foreign config \"pushed1\": Could not write staged/pushed1.conf", 0), 0u)
        << logs.lines()[0].message;
    EXPECT_FALSE(logs.containsPart("Staged foreign config"));

    std::filesystem::remove(rig.dir.file("staged"));
    logs.clear();
    rig.push(json::array({carried("pushed1", test::profileText("10.1.0.0/24"))}));
    EXPECT_EQ(messages(logs), std::vector<std::string>{"Staged foreign config: pushed1"});
    EXPECT_EQ(rig.configs.stagedProfileNames(), std::vector<std::string>{"pushed1"});
}

TEST(PushedProfiles, AConnectThatCannotClaimForLackOfRoomSaysSo) {
    ActiveRig rig;
    // A full store: only the names and sizes of its files count.
    std::filesystem::create_directories(rig.dir.file("users/alice"));
    for (int i = 0; i < 1000; ++i) rig.dir.write("users/alice/p" + std::to_string(i) + ".conf.enc", "sealed");
    rig.configs.saveStagedConfig("pushed1", test::profileText("10.1.0.0/24"));
    rig.configs.saveStagedConfig("pushed2", test::profileText("10.2.0.0/24"));
    const std::string full = "The profile store is full: at most 1000 profiles.";
    EXPECT_EQ(rig.dispatch(connectTo("pushed2")),
              PipeResponse::fail("Could not claim the pushed profile 'pushed2': " + full));
    EXPECT_EQ(rig.dispatch(connectTo("nothing")), PipeResponse::fail("Profile 'nothing' not found."));
    EXPECT_EQ(rig.configs.stagedProfileNames().size(), 2u);
    // Another account has room.
    const PipeResponse bob = rig.dispatch(connectTo("pushed2"), "bob");
    EXPECT_NE(bob.error.value_or("").find("Failed to start tunnel"), std::string::npos) << bob.error.value_or("");
    EXPECT_EQ(rig.configs.profiles("bob"), (std::vector<std::string>{"pushed1", "pushed2"}));
}

// A claim that does not fit leaves the rest staged and is not tried again at
// every later command: only a new push or a deletion can make room.
TEST(PushedProfiles, AClaimThatDoesNotFitWaitsForAChange) {
    test::TempDir dir;
    ConfigManager store(dir.path(), std::chrono::seconds(3), StoreLimits{3, uint64_t(16) << 20});
    store.bootstrap();
    store.saveConfig("alice", "own1", test::profileText("10.1.0.0/24"), false);
    store.saveConfig("alice", "own2", test::profileText("10.2.0.0/24"), false);
    for (const char* name : {"a", "b", "c"}) store.saveStagedConfig(name, test::profileText("10.3.0.0/24"));

    const ClaimOutcome first = store.claimStagedConfig("alice");
    ASSERT_EQ(first.claimed.size(), 1u);
    ASSERT_TRUE(first.refusal);
    EXPECT_EQ(*first.refusal, "The profile store is full: at most 3 profiles.");
    EXPECT_EQ(store.stagedProfileNames().size(), 2u);

    // Room made behind the store's back is not looked for at every claim.
    std::filesystem::remove(dir.file("users/alice/own1.conf.enc"));
    const ClaimOutcome again = store.claimStagedConfig("alice");
    EXPECT_TRUE(again.claimed.empty());
    EXPECT_EQ(again.refusal, first.refusal);
    EXPECT_EQ(store.stagedProfileNames().size(), 2u);

    // A deletion is a change: the next claim takes what fits.
    EXPECT_TRUE(store.deleteUserProfile("alice", "own2"));
    const ClaimOutcome afterDelete = store.claimStagedConfig("alice");
    EXPECT_EQ(afterDelete.claimed.size(), 2u);
    EXPECT_FALSE(afterDelete.refusal);
    EXPECT_FALSE(store.hasStagedConfig());

    // So is a new push.
    store.saveStagedConfig("d", test::profileText("10.4.0.0/24"));
    EXPECT_EQ(store.claimStagedConfig("alice").refusal, first.refusal);
    std::filesystem::remove(dir.file("users/alice/" + store.profiles("alice").front() + ".conf.enc"));
    EXPECT_TRUE(store.claimStagedConfig("alice").refusal) << "nothing changed that the store saw";
    store.saveStagedConfig("e", test::profileText("10.5.0.0/24"));
    const ClaimOutcome afterPush = store.claimStagedConfig("alice");
    EXPECT_EQ(afterPush.claimed.size(), 1u);
    EXPECT_EQ(afterPush.refusal, first.refusal);
}

// A pushed profile meets the checks an upload meets: one that fails is not
// claimed, its reason is logged once, and a connect of it answers the reason.
TEST(PushedProfiles, AProfileAnUploadWouldRefuseIsNotClaimed) {
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"an MTU that leaves no IPv6", test::profileText("fd77::/64", "10.77.0.2/32, fd77::2/64\nMTU = 576"),
         "Invalid value for MTU: \"576\": IPv6 needs at least 1280"},
        {"a peer setting in [Interface]", test::profileText("10.1.0.0/24", "10.77.0.2/32\nPersistentKeepalive = 25"),
         "PersistentKeepalive is a [Peer] setting: in [Interface] it has no effect"},
        {"a negative MTU",
         std::string("[Interface]\nPrivateKey = ") + test::keyA + "\nAddress = 10.77.0.2/32\nMTU = -1\n[Peer]\n" +
             "PublicKey = " + test::keyB + "\nAllowedIPs = 10.1.0.0/24\n",
         "Invalid value for MTU: \"-1\""},
        {"outside the allow-list", test::profileText("10.1.0.0/24") + "PostUp = touch /tmp/x\n",
         "Config directive not allowed: PostUp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActiveRig rig;
        LogCapture logs;
        rig.push(json::array({carried("laptop", c.content),
                              carried("fine", test::profileText("10.9.0.0/24"))}));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.dispatch(connectTo("laptop")), PipeResponse::fail(c.reason));
        EXPECT_EQ(rig.configs.profiles("alice"), std::vector<std::string>{"fine"});
        EXPECT_EQ(rig.dispatch(connectTo("laptop"), "bob"), PipeResponse::fail(c.reason));
        EXPECT_TRUE(rig.configs.profiles("bob").empty());
        EXPECT_EQ(linesHolding(logs, c.reason), 1u) << ::testing::PrintToString(messages(logs));
        EXPECT_TRUE(logs.contains("Refused the pushed profile \"laptop\": " + c.reason))
            << ::testing::PrintToString(messages(logs));
        // A later push of a sound profile under the name is claimed.
        rig.push(json::array({carried("laptop", test::profileText("10.8.0.0/24"))}));
        const PipeResponse reply = rig.dispatch(connectTo("laptop"));
        EXPECT_NE(reply.error.value_or("").find("Failed to start tunnel"), std::string::npos) << reply.error.value_or("");
    }
}

// A profile that reached the store without an upload's checks (stored by an
// older version, or written there by root) is refused at connect.
TEST(PushedProfiles, AStoredProfileThatFailsTheChecksIsNotConnected) {
    ActiveRig rig;
    rig.configs.saveConfig("alice", "old", test::profileText("fd77::/64", "10.77.0.2/32, fd77::2/64\nMTU = 576"), false);
    LogCapture logs;
    const std::string reason = "Invalid value for MTU: \"576\": IPv6 needs at least 1280";
    EXPECT_EQ(rig.dispatch(connectTo("old")), PipeResponse::fail(reason));
    EXPECT_EQ(rig.dispatch(connectTo("old")), PipeResponse::fail(reason));
    EXPECT_EQ(linesHolding(logs, reason), 1u) << ::testing::PrintToString(messages(logs));
    EXPECT_TRUE(rig.state.entries().empty());
}

} // namespace
} // namespace tessaron
