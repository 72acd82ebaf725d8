/*
 * Exercises staging: saveStagedConfig writes a plaintext profile into the store's staged
 * directory, and claimStagedConfig seals every staged .conf file into one user's store and adds
 * its name to that user's managed.json. Managed names are left out of deletableProfiles, which is
 * how a claim turns an upload into a pushed profile. The fixture bootstraps a fresh store in a
 * temporary directory before each test. The last tests cover malformed managed lists, the combined
 * userProfiles listing, and deleteProfile, which removes a name from every user and from staging.
 */
#include "tunnel/ConfigManager.h"

#include "StoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tessaron;
using namespace tessaron::test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// A profile whose values an upload would take: a claim checks them.
const std::string profileText = "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n[Peer]\n"
                                "PublicKey = //////////////////////////////////////////8=\nAllowedIPs = 10.0.0.0/8\n";

class StagedProfilesTest : public ::testing::Test {
protected:
    // Declared before base and store because members are initialised in declaration order, and
    // both need this directory's path.
    TempDirectory temp{"staged"};
    std::string base = temp.path() + "/data";
    ConfigManager store{base};

    // Bootstrapping first creates the directory layout, so staged files can be written straight
    // into base + "/staged".
    void SetUp() override { store.bootstrap(); }
    // Joins the raw directory name with no sanitising, so it is only used for account names that
    // keep their own directory.
    std::string userDir(const std::string& dir) const { return base + "/users/" + dir; }
};

// A staged profile stays readable text, not sealed, but is still written owner-only.
TEST_F(StagedProfilesTest, StagingWritesPlaintextAndIsListed) {
    EXPECT_FALSE(store.hasStagedConfig());
    store.saveStagedConfig("office", profileText);
    EXPECT_EQ(slurp(base + "/staged/office.conf"), profileText);
    EXPECT_EQ(modeOf(base + "/staged/office.conf"), 0600u);
    EXPECT_TRUE(store.hasStagedConfig());
    EXPECT_THAT(store.stagedProfileNames(), ElementsAre("office"));
}

// Files written behind the store's back are claimed too: "home lab.conf" arrives under the
// sanitised name home_lab, and readme.txt is neither claimed nor removed.
TEST_F(StagedProfilesTest, ClaimSealsIntoTheUsersStoreAsManaged) {
    store.saveStagedConfig("office", profileText);
    spit(base + "/staged/home lab.conf", profileText);
    spit(base + "/staged/readme.txt", "not a profile");
    // The staged listing shows only office here, yet the claim below still takes the file with a
    // space in its name.
    EXPECT_THAT(store.stagedProfileNames(), ElementsAre("office"));

    EXPECT_THAT(store.claimStagedConfig("alice").claimed, UnorderedElementsAre("office", "home_lab"));
    EXPECT_THAT(entriesOf(base + "/staged"), ElementsAre("readme.txt"));
    EXPECT_FALSE(store.hasStagedConfig());
    EXPECT_THAT(store.profiles("alice"), ElementsAre("home_lab", "office"));
    EXPECT_EQ(store.decryptedContent("alice", "home_lab"), profileText);
    EXPECT_TRUE(store.isManaged("alice", "office"));
    EXPECT_FALSE(store.isManaged("bob", "office"));
    EXPECT_EQ(modeOf(userDir("alice") + "/managed.json"), 0600u);
    const std::string managed = slurp(userDir("alice") + "/managed.json");
    // managed.json order is not fixed, so either order of the two names is accepted.
    EXPECT_TRUE(managed == "[\"office\",\"home_lab\"]" || managed == "[\"home_lab\",\"office\"]") << managed;

    // The next user finds nothing left to claim.
    EXPECT_TRUE(store.claimStagedConfig("bob").claimed.empty());
    // Bob gets no profiles and no store directory content, since alice's claim emptied staging.
    EXPECT_TRUE(store.profiles("bob").empty());
}

// Uploads saved with the managed flag false are deletable; claiming a staged profile of the same
// name overwrites the upload and removes it from the deletable list, while "own" is untouched.
TEST_F(StagedProfilesTest, ClaimReplacesAnUploadAndMakesItManaged) {
    store.saveConfig("alice", "office", "# uploaded\n", false);
    store.saveConfig("alice", "own", "# uploaded\n", false);
    EXPECT_THAT(store.deletableProfiles("alice"), ElementsAre("office", "own"));

    store.saveStagedConfig("office", profileText);
    EXPECT_THAT(store.claimStagedConfig("alice").claimed, ElementsAre("office"));
    EXPECT_EQ(store.decryptedContent("alice", "office"), profileText);
    EXPECT_THAT(store.deletableProfiles("alice"), ElementsAre("own"));

    // Claimed again: replaced, and listed once in managed.json.
    store.saveStagedConfig("office", profileText + "# v2\n");
    EXPECT_THAT(store.claimStagedConfig("alice").claimed, ElementsAre("office"));
    // A second claim of an already managed name does not add a duplicate entry to managed.json.
    EXPECT_EQ(slurp(userDir("alice") + "/managed.json"), "[\"office\"]");
}

TEST_F(StagedProfilesTest, NamesSanitisingAlikeAreBothClaimed) {
    spit(base + "/staged/a b.conf", "# first\n");
    spit(base + "/staged/a_b.conf", "# second\n");
    // Both files are reported, once each, under the one sanitised name, but the store keeps a
    // single profile and a single managed entry; which text wins is not checked.
    EXPECT_THAT(store.claimStagedConfig("alice").claimed, ElementsAre("a_b", "a_b"));
    EXPECT_THAT(store.profiles("alice"), ElementsAre("a_b"));
    EXPECT_EQ(slurp(userDir("alice") + "/managed.json"), "[\"a_b\"]");
}

TEST_F(StagedProfilesTest, FailedSaveLeavesTheStagedFile) {
    // The master key cannot be read, so nothing can be sealed.
    ASSERT_TRUE(std::filesystem::create_directory(base + "/master.key"));
    store.saveStagedConfig("office", profileText);
    // Sealing fails, so the claim reports nothing and the staged file is kept for a later claim
    // rather than lost.
    EXPECT_TRUE(store.claimStagedConfig("alice").claimed.empty());
    EXPECT_TRUE(std::filesystem::exists(base + "/staged/office.conf"));
    EXPECT_TRUE(store.profiles("alice").empty());
}

// A managed.json that is an object, has a non-text element, is not JSON, or is empty counts as no
// managed names, so office stays deletable in each case.
TEST_F(StagedProfilesTest, ManagedListThatIsNotAnArrayOfTextsCountsAsEmpty) {
    store.saveConfig("alice", "office", profileText, false);
    for (const char* content : {"{\"office\":true}", "[\"office\",1]", "not json", ""}) {
        spit(userDir("alice") + "/managed.json", content);
        EXPECT_FALSE(store.isManaged("alice", "office")) << content;
        EXPECT_THAT(store.deletableProfiles("alice"), ElementsAre("office")) << content;
    }
    // The next claim rewrites managed.json from that empty list, so the malformed content is
    // dropped, and only "pushed" is listed.
    store.saveStagedConfig("pushed", profileText);
    store.claimStagedConfig("alice");
    EXPECT_EQ(slurp(userDir("alice") + "/managed.json"), "[\"pushed\"]");
}

// What a status shows: every profile, and those the administrator did not
// push, from one listing; a managed name with no file, or one differing only
// in letter case, takes nothing away.
TEST_F(StagedProfilesTest, UserProfilesGivesBothListsOfAStatus) {
    for (const char* name : {"zeta", "Alpha", "beta", "-first", "\xC3\xA9t\xC3\xA9"}) store.saveConfig("alice", name, profileText, false);
    // beta now has both a sealed file and a plaintext twin, yet is listed once.
    spit(userDir("alice") + "/beta.conf", profileText);
    spit(userDir("alice") + "/managed.json", "[\"zeta\",\"gone\",\"alpha\",\"-first\"]");
    const ConfigManager::UserProfiles lists = store.userProfiles("alice");
    // Sorted by code point: "-" comes before upper case, upper before lower, and the non-ASCII
    // name last.
    EXPECT_THAT(lists.all, ElementsAre("-first", "Alpha", "beta", "zeta", "\xC3\xA9t\xC3\xA9"));
    EXPECT_THAT(lists.deletable, ElementsAre("Alpha", "beta", "\xC3\xA9t\xC3\xA9"));
    // The combined listing must agree with the two separate calls.
    EXPECT_EQ(lists.all, store.profiles("alice"));
    EXPECT_EQ(lists.deletable, store.deletableProfiles("alice"));

    // An account with no directory yields two empty lists rather than an error.
    const ConfigManager::UserProfiles none = store.userProfiles("bob");
    EXPECT_TRUE(none.all.empty());
    EXPECT_TRUE(none.deletable.empty());
}

// deleteProfile takes a bare name and removes it for every user, whatever the managed flag,
// together with bob's plaintext twin and the staged copy.
TEST_F(StagedProfilesTest, ServerDeleteRemovesFromEveryUserAndStaging) {
    store.saveConfig("alice", "office", profileText, true);
    store.saveConfig("bob", "office", profileText, false);
    spit(userDir("bob") + "/office.conf", profileText);
    store.saveConfig("bob", "other", profileText, false);
    store.saveStagedConfig("office", profileText);

    EXPECT_TRUE(store.deleteProfile("office"));
    EXPECT_TRUE(store.profiles("alice").empty());
    EXPECT_THAT(store.profiles("bob"), ElementsAre("other"));
    EXPECT_FALSE(store.hasStagedConfig());
    // managed.json is not pruned by the delete: alice still has office listed as managed.
    EXPECT_TRUE(store.isManaged("alice", "office"));

    store.saveStagedConfig("pending", profileText);
    // A name that exists only in staging reports false, yet the staged file is still removed; an
    // unknown name also reports false.
    EXPECT_FALSE(store.deleteProfile("pending"));
    EXPECT_FALSE(store.hasStagedConfig());
    EXPECT_FALSE(store.deleteProfile("never"));
}

} // namespace
