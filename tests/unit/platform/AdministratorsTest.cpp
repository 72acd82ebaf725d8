// Administrators in the account database: the superuser, members through
// their primary group, and everyone else.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include "platform/Administrators.h"

namespace tessaron {
namespace {

// The account database is the machine's own, so only root's answers are certain everywhere; the
// checks on nobody skip where that account is absent.
TEST(Administrators, SuperuserAndMembersOnly) {
    EXPECT_EQ(platform::administratorsGroup, "sudo");
    EXPECT_TRUE(platform::isAdministrator("root"));
    // root is an administrator whatever group is named, even one that does not exist.
    EXPECT_TRUE(platform::isSuperuserOrMember("root", "no-such-group"));
    EXPECT_FALSE(platform::isAdministrator("no-such-account"));
    EXPECT_FALSE(platform::isAdministrator(""));

    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody here";
    const group* primary = ::getgrgid(nobody->pw_gid);
    ASSERT_NE(primary, nullptr);
    const std::string primaryName = primary->gr_name;
    // Membership through the account's primary group, read from pw_gid, counts even where the
    // group's own member list need not name the account.
    EXPECT_TRUE(platform::isSuperuserOrMember("nobody", primaryName)) << "through the primary group";
    EXPECT_FALSE(platform::isAdministrator("nobody"));
    EXPECT_FALSE(platform::isSuperuserOrMember("nobody", "no-such-group"));
}

} // namespace
} // namespace tessaron
