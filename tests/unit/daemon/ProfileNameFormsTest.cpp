// A profile name may arrive in any Unicode normalisation form, from the app
// or from the management server; it is stored and looked up in one, NFC, so
// that "café" typed with a combining accent is the same profile as "café"
// typed with the precomposed letter.
#include <gtest/gtest.h>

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

} // namespace
} // namespace tessaron
