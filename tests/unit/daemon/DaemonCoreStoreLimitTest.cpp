// An upload into a full store is refused with the limit it would pass, and
// the account's store is left as it was; other accounts upload as before.
#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "TunnelRig.h"

namespace tessaron {
namespace {

using test::command;
using test::CoreRig;

PipeCommand upload(const std::string& name, const std::string& content) {
    PipeCommand c = command(CommandType::uploadConfig);
    c.profileName = name;
    c.configContent = content;
    return c;
}

size_t entriesIn(const std::string& directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

TEST(StoreLimit, AnUploadIntoAFullStoreIsRefusedWithTheLimit) {
    CoreRig rig(false);
    const std::string content = test::profileText("10.1.0.0/24");
    ASSERT_EQ(rig.dispatch(upload("first", content), "mallory"), PipeResponse::ok());
    // What a thousand uploads leave; only names and sizes count.
    const std::string store = rig.dir.file("users/mallory");
    for (int i = 1; i < 1000; ++i) rig.dir.write("users/mallory/p" + std::to_string(i) + ".conf.enc", "sealed");
    ASSERT_EQ(entriesIn(store), 1000u);

    EXPECT_EQ(rig.dispatch(upload("more", content), "mallory"),
              PipeResponse::fail("The profile store is full: at most 1000 profiles."));
    EXPECT_EQ(entriesIn(store), 1000u);
    EXPECT_EQ(rig.dispatch(upload("first", content), "mallory"), PipeResponse::ok()) << "a replacement fits";
    EXPECT_EQ(rig.dispatch(upload("more", content), "alice"), PipeResponse::ok());
}

} // namespace
} // namespace tessaron
