// Each account's store holds at most 1,000 profiles and 16 MiB of profile
// files: a save beyond either is refused before anything is written, staged
// profiles count for nobody, and a claim takes only what fits.
#include "tunnel/ConfigManager.h"

#include "StoreTestSupport.h"
#include "tunnel/AesGcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace tessaron;
using namespace tessaron::test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// A profile whose values an upload would take: a claim checks them.
const std::string profileText = "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n[Peer]\n"
                                "PublicKey = //////////////////////////////////////////8=\nAllowedIPs = 10.0.0.0/8\n";
const std::string profilesFull = "The profile store is full: at most 1000 profiles.";
const std::string bytesFull = "The profile store is full: at most 16 MiB.";
constexpr size_t mebibyte = size_t(1) << 20;

std::string numbered(const char* prefix, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d", prefix, i);
    return name;
}

// The refusal's text, or "(saved)".
std::string outcomeOf(const std::function<void()>& save) {
    try {
        save();
    } catch (const StoreFullError& e) {
        return e.describe();
    }
    return "(saved)";
}

class StoreLimitsTest : public ::testing::Test {
protected:
    TempDirectory temp{"limits"};
    std::string base = temp.path() + "/data";
    ConfigManager store{base};

    void SetUp() override {
        store.bootstrap();
        store.saveConfig("alice", "own", profileText, false);
    }
    std::string aliceDir() const { return base + "/users/alice"; }
    // Profile files as earlier saves leave them: only their names and sizes
    // count, so they are written directly.
    void fill(const char* prefix, int count, size_t size) const {
        for (int i = 0; i < count; ++i)
            spit(aliceDir() + "/" + numbered(prefix, i) + ".conf.enc", std::string(size, 'x'));
    }
};

TEST_F(StoreLimitsTest, TheThousandthProfileIsTheLast) {
    fill("p", 998, 100);
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "last", profileText, false); }), "(saved)");
    const auto before = entriesOf(aliceDir());
    ASSERT_EQ(before.size(), 1000u);

    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "extra", profileText, false); }), profilesFull);
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "extra", profileText, true); }), profilesFull);
    EXPECT_EQ(entriesOf(aliceDir()), before) << "nothing written, not even the managed list";

    // At the limit a profile is still replaced, and a legacy twin of one
    // profile is no second profile.
    spit(aliceDir() + "/own.conf", profileText);
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "p0500", "# new\n", false); }), "(saved)");
    EXPECT_EQ(store.decryptedContent("alice", "p0500"), "# new\n");
    // Another account's store is its own.
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("bob", "extra", profileText, false); }), "(saved)");
    // A delete makes room again.
    ASSERT_TRUE(store.deleteUserProfile("alice", "p0001"));
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "extra", profileText, false); }), "(saved)");
}

// The limit is on the sealed files: the text plus nonce and tag.
TEST_F(StoreLimitsTest, SixteenMebibytesOfProfileFilesAreTheLast) {
    ASSERT_TRUE(store.deleteUserProfile("alice", "own"));
    fill("big", 15, mebibyte);
    const size_t room = mebibyte - AesGcm::overhead;
    struct Case {
        const char* name;
        const char* profile;
        size_t textSize;
        std::string outcome;
    };
    const Case cases[] = {
        {"one byte too many", "last", room + 1, bytesFull},
        {"exactly full", "last", room, "(saved)"},
        {"one byte more in another profile", "more", 1, bytesFull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", c.profile, std::string(c.textSize, '#'), false); }),
                  c.outcome)
            << c.name;
    EXPECT_FALSE(std::filesystem::exists(aliceDir() + "/more.conf.enc"));
    // A profile replaced by a smaller one frees what it held.
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "last", "# small\n", false); }), "(saved)");
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "more", "# small\n", false); }), "(saved)");
}

TEST_F(StoreLimitsTest, StagedProfilesCountForNobodyAndAClaimTakesWhatFits) {
    fill("p", 998, 100);
    for (const char* name : {"a", "b", "p0007"}) store.saveStagedConfig(name, profileText);
    // Staged, they are nobody's: alice can still fill her store.
    EXPECT_EQ(outcomeOf([&] { store.saveConfig("alice", "last", profileText, false); }), "(saved)");
    ASSERT_TRUE(store.deleteUserProfile("alice", "last"));

    // Room for one new profile: a replacement always fits, and one of a and
    // b does; the claim stops at the other, in listing order, and leaves
    // what follows it staged.
    const ClaimOutcome outcome = store.claimStagedConfig("alice");
    EXPECT_EQ(outcome.refusal, "The profile store is full: at most 1000 profiles.");
    const auto& claimed = outcome.claimed;
    ASSERT_GE(claimed.size(), 1u);
    const bool tookA = std::find(claimed.begin(), claimed.end(), "a") != claimed.end();
    const bool tookB = std::find(claimed.begin(), claimed.end(), "b") != claimed.end();
    EXPECT_NE(tookA, tookB);
    EXPECT_EQ(store.profiles("alice").size(), 1000u);
    const std::vector<std::string> left = store.stagedProfileNames();
    EXPECT_EQ(left.size() + claimed.size(), 3u);
    EXPECT_EQ(std::find(left.begin(), left.end(), tookA ? "a" : "b"), left.end());
    EXPECT_FALSE(store.isManaged("alice", tookA ? "b" : "a"));

    // The next account claims the rest.
    EXPECT_THAT(store.claimStagedConfig("bob").claimed, UnorderedElementsAreArray(left));
    EXPECT_FALSE(store.hasStagedConfig());
}

} // namespace
