// When two account names are one account: exactly on Linux, lower-cased on
// macOS, whose account names ignore case.
#include <gtest/gtest.h>

#include "platform/AccountNames.h"

namespace tessaron {
namespace {

TEST(AccountNames, EachPlatformsRule) {
    struct Case {
        const char* a;
        const char* b;
        bool linux;
        bool macos;
    } cases[] = {
        {"alice", "alice", true, true},
        {"tsrlx", "TSRLX", false, true},
        {"\u00c9mile", "\u00e9mile", false, true},
        {"alice", "alice ", false, false},
        {"alice", "bob", false, false},
        {"", "", true, true},
        // Invalid bytes never lower to a valid name.
        {"\xff", "\xef\xbf\xbd", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(platform::sameAccountNameExact(c.a, c.b), c.linux);
        EXPECT_EQ(platform::sameAccountNameIgnoringCase(c.a, c.b), c.macos);
    }
    EXPECT_FALSE(platform::sameAccountName("tsrlx", "TSRLX")) << "this is Linux";
}

} // namespace
} // namespace tessaron
