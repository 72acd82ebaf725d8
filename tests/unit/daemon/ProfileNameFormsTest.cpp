// A profile name may arrive in any Unicode normalisation form, from the app
// or from the management server; it is stored and looked up in one, NFC, so
// that "café" typed with a combining accent is the same profile as "café"
// typed with the precomposed letter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "CoreTestSupport.h"
#include "TunnelRig.h"

namespace tessaron {
namespace {

using nlohmann::json;
namespace ts = tessaron::testserver;
using test::command;
using test::CoreRig;
using Names = std::vector<std::string>;

const std::string composed = "caf\u00e9";    // the precomposed letter
const std::string decomposed = "cafe\u0301"; // "e" and a combining acute accent

PipeCommand named(CommandType type, const std::string& name) {
    PipeCommand c = command(type);
    c.profileName = name;
    return c;
}

TEST(ProfileNameForms, UploadAndDeleteKeepOneForm) {
    CoreRig rig(false);
    PipeCommand upload = named(CommandType::uploadConfig, decomposed);
    upload.configContent = test::profileText("10.1.0.0/24");
    EXPECT_EQ(rig.dispatch(upload, "alice"), PipeResponse::ok());
    EXPECT_EQ(rig.configs.profiles("alice"), Names{composed});

    // The other form replaces it rather than hiding beside it.
    upload.profileName = composed;
    upload.configContent = test::profileText("10.2.0.0/24");
    EXPECT_EQ(rig.dispatch(upload, "alice"), PipeResponse::ok());
    EXPECT_EQ(rig.configs.profiles("alice"), Names{composed});
    EXPECT_EQ(rig.configs.decryptedContent("alice", composed), *upload.configContent);

    EXPECT_EQ(rig.dispatch(named(CommandType::deleteProfile, decomposed), "alice"), PipeResponse::ok());
    EXPECT_EQ(rig.configs.profiles("alice"), Names{});
}

TEST(ProfileNameForms, NamesFromTheServerTakeTheComposedForm) {
    CoreRig rig(true);
    rig.server->script("/api/clients/pending-config",
                       ts::Behaviour::json({{"FileName", decomposed + "-pending"}, {"Content", "[Interface]\n"}}));
    rig.apply({{"HasPendingConfig", true},
               {"PendingForeignConfigs", json::array({{{"FileName", decomposed}, {"Content", "[Interface]\n"}}})}});
    Names staged = rig.configs.stagedProfileNames(); // in listing order
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged, (Names{composed, composed + "-pending"}));

    rig.configs.saveConfig("bob", composed, "[Interface]\n", false);
    rig.configs.claimStagedConfig("bob");
    rig.apply({{"PendingDeleteProfileName", decomposed}});
    EXPECT_EQ(rig.configs.profiles("bob"), Names{composed + "-pending"});
}

// A profile stored under its decomposed name, before names were brought to
// NFC, is listed under that name; its owner finds it by either form to
// connect, disconnect and delete it.
TEST(ProfileNameForms, AProfileStoredInAnotherFormIsFoundByItsComposedForm) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    test::TunnelRig t(false);
    const std::string stored = "e\u0301cole", nfc = "\u00e9cole";
    t.rig.configs.saveConfig("alice", stored, test::profileText("10.1.0.0/24"), false);
    ASSERT_EQ(t.rig.configs.profiles("alice"), Names{stored});
    for (const std::string& asked : {stored, nfc}) {
        EXPECT_EQ(t.connect("alice", asked), PipeResponse::ok()) << asked;
        // Recorded under the name the list shows.
        EXPECT_TRUE(t.rig.state.isConnected(stored)) << asked;
        EXPECT_EQ(t.disconnect("alice", asked), PipeResponse::ok()) << asked;
        EXPECT_TRUE(t.rig.state.allConnected().empty()) << asked;
    }
    // Another account's store holds no such profile.
    EXPECT_EQ(t.connect("bob", stored), PipeResponse::fail("Profile '" + nfc + "' not found."));

    EXPECT_EQ(t.rig.dispatch(named(CommandType::deleteProfile, nfc), "alice"), PipeResponse::ok());
    EXPECT_EQ(t.rig.configs.profiles("alice"), Names{});
    EXPECT_EQ(t.rig.dispatch(named(CommandType::deleteProfile, nfc), "alice"),
              PipeResponse::fail("Profile '" + nfc + "' not found."));
}

TEST(ProfileNameForms, AStoredDecomposedNameIsDeletedByEitherForm) {
    for (const std::string& asked : {std::string("e\u0301cole"), std::string("\u00e9cole")}) {
        CoreRig rig(false);
        rig.configs.saveConfig("alice", "e\u0301cole", test::profileText("10.1.0.0/24"), false);
        rig.configs.saveConfig("alice", "other", test::profileText("10.2.0.0/24"), false);
        EXPECT_EQ(rig.dispatch(named(CommandType::deleteProfile, asked), "alice"), PipeResponse::ok()) << asked;
        EXPECT_EQ(rig.configs.profiles("alice"), Names{"other"}) << asked;
    }
}

// The upload says which limit a name passes: fifty characters, or the bytes
// the store can hold in a file name.
TEST(ProfileNameForms, AnUploadNamesTheLimitItsNamePasses) {
    CoreRig rig(false);
    const std::string characters = "Profile name may only contain letters, digits, _ and - (max 50 chars).";
    const std::string bytes = "Profile name is too long: at most 229 bytes in UTF-8.";
    std::string heavy; // 46 characters of 5 bytes each: an "x" with two accents, which NFC keeps apart
    for (int i = 0; i < 46; ++i) heavy += "x\u0301\u0301";
    ASSERT_EQ(heavy.size(), 230u);
    struct Case {
        std::string name;
        std::string refusal;
    } cases[] = {
        {std::string(51, 'a'), characters},
        {"my vpn", characters},
        {heavy, bytes},
        {heavy + " x", characters}, // a space is refused whatever the length
    };
    for (const auto& c : cases) {
        PipeCommand upload = named(CommandType::uploadConfig, c.name);
        upload.configContent = test::profileText("10.1.0.0/24");
        EXPECT_EQ(rig.dispatch(upload, "alice"), PipeResponse::fail(c.refusal)) << c.name;
    }
    EXPECT_EQ(rig.configs.profiles("alice"), Names{});
}

} // namespace
} // namespace tessaron
