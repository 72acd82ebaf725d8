/*
 * Checks how AutoConnectConfig reads and writes its JSON policy file, "autoconnect.json", in a
 * given directory. Loading accepts a file only as a whole; anything else leaves the default
 * AutoConnectPolicy in force and returns a line naming the file and the reason. Changes made
 * through updateFromBackend and setUserEnabled reach disk only on persist, which writes keys in
 * alphabetical order, drops keys it does not know and sets mode 0600. A failed write changes
 * nothing in memory, and encode and decode round-trip every policy tried.
 */
#include "daemon/AutoConnectConfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DaemonTestSupport.h"

namespace tessaron {
namespace {

TEST(AutoConnectConfig, StartsOffAndStaysSoWithoutAUsableFile) {
    // Each entry differs from a usable policy in one respect: no file, empty text, a non-object,
    // AdminEnabled missing or in another case, Enabled not a boolean, TrustedNetworks missing or
    // not an array, an entry not an object, Subnet in another case, PrimaryDns or ProfileName not
    // a string, or trailing text after the object.
    const char* unusable[] = {
        nullptr, // no file at all
        "",
        "[]",
        R"({"Enabled":true,"TrustedNetworks":[]})",
        R"({"AdminEnabled":true,"Enabled":"true","TrustedNetworks":[]})",
        R"({"AdminEnabled":true,"Enabled":1,"TrustedNetworks":[]})",
        R"({"adminenabled":true,"Enabled":true,"TrustedNetworks":[]})",
        R"({"AdminEnabled":true,"Enabled":true})",
        R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":{}})",
        R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":["10.0.0.0/8"]})",
        R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":[{"subnet":"10.0.0.0/8"}]})",
        R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":[{"Subnet":"10.0.0.0/8","PrimaryDns":1}]})",
        R"({"AdminEnabled":true,"Enabled":true,"ProfileName":5,"TrustedNetworks":[]})",
        R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":[]})" "x",
    };
    for (const char* content : unusable) {
        // A fresh directory per case, so no file from an earlier case is read.
        test::TempDir dir;
        if (content) dir.write("autoconnect.json", content);
        AutoConnectConfig config(dir.path());
        // A file passed over is named with the reason; a missing one is no news.
        const std::optional<std::string> line = config.load();
        // Nothing from a rejected file is kept, not even the fields that were valid.
        EXPECT_EQ(config.policy(), AutoConnectPolicy{}) << (content ? content : "(no file)");
        if (content)
            EXPECT_EQ(line, "Passed over \"" + config.path() +
                                "\": it is not a valid auto-connect policy; auto-connect starts from its defaults");
        else
            EXPECT_EQ(line, std::nullopt);
    }
    test::TempDir dir;
    // A directory where the file should be makes the read itself fail; the line carries the
    // system's error text instead of the policy message.
    std::filesystem::create_directory(dir.file("autoconnect.json"));
    AutoConnectConfig config(dir.path());
    EXPECT_EQ(config.load(), "Passed over \"" + config.path() +
                                 "\": it cannot be read (Is a directory); auto-connect starts from its defaults");
    EXPECT_FALSE(config.isEnabled());
}

TEST(AutoConnectConfig, LoadsAWholeFileAndIgnoresOtherKeys) {
    test::TempDir dir;
    // "\/" in the JSON decodes to "/", and the unknown keys "Extra" and "More" are skipped rather
    // than rejecting the file; a null ProfileName counts as absent.
    dir.write("autoconnect.json", R"({"AdminEnabled":true,"Enabled":false,"ProfileName":null,"Extra":[1],
        "TrustedNetworks":[{"Subnet":"192.168.1.0\/24","PrimaryDns":"192.168.1.1","More":0},{"Subnet":"10.0.0.0/8"}]})");
    AutoConnectConfig config(dir.path());
    config.load();
    const AutoConnectPolicy expected{
        true, false, std::nullopt, {{"192.168.1.0/24", "192.168.1.1"}, {"10.0.0.0/8", std::nullopt}}};
    EXPECT_EQ(config.policy(), expected);
    EXPECT_EQ(config.getProfileName(), std::nullopt);

    // The extra key is gone after the next write.
    config.persist();
    // The written text has keys in alphabetical order, escapes "/" as "\/", and leaves out the
    // null ProfileName and the absent PrimaryDns.
    EXPECT_EQ(dir.read("autoconnect.json"),
              R"({"AdminEnabled":true,"Enabled":false,"TrustedNetworks":[{"PrimaryDns":"192.168.1.1","Subnet":)"
              R"("192.168.1.0\/24"},{"Subnet":"10.0.0.0\/8"}]})");
}

TEST(AutoConnectConfig, PersistsEveryChangeWithMode0600) {
    test::TempDir dir;
    AutoConnectConfig config(dir.path());
    // An empty PrimaryDns is kept and written as "", while a missing one is left out of the file.
    config.updateFromBackend(true, true, "home", {{"10.1.0.0/16", ""}, {"10.2.0.0/16", std::nullopt}});
    config.persist();
    EXPECT_EQ(test::fileMode(config.path()), 0600u);
    EXPECT_EQ(dir.read("autoconnect.json"),
              R"({"AdminEnabled":true,"Enabled":true,"ProfileName":"home","TrustedNetworks":[{"PrimaryDns":"",)"
              R"("Subnet":"10.1.0.0\/16"},{"Subnet":"10.2.0.0\/16"}]})");

    // The user's switch holds only until the server's next word.
    config.setUserEnabled(false);
    config.persist();
    AutoConnectConfig reread(dir.path());
    reread.load();
    EXPECT_FALSE(reread.isEnabled());
    EXPECT_EQ(reread.getProfileName(), "home");
    config.setUserEnabled(true);
    // With AdminEnabled false the policy is off whatever the user's switch says, and the server's
    // empty list replaces the trusted networks.
    config.updateFromBackend(false, false, std::nullopt, {});
    EXPECT_FALSE(config.isEnabled());
    EXPECT_TRUE(config.getTrustedNetworks().empty());
}

TEST(AutoConnectConfig, AFailedWriteLeavesThePolicyInForce) {
    test::TempDir dir;
    // The directory "gone" does not exist, so the write fails; persist does not throw and the
    // in-memory policy stays enabled.
    AutoConnectConfig config(dir.path() + "/gone");
    config.updateFromBackend(true, true, std::nullopt, {});
    config.persist();
    EXPECT_TRUE(config.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gone"));

    // Text that is not UTF-8 cannot be encoded; nothing is written.
    AutoConnectConfig odd(dir.path());
    odd.updateFromBackend(true, true, std::string("\xff"), {});
    odd.persist();
    EXPECT_FALSE(std::filesystem::exists(odd.path()));
    // The profile name that could not be written is still held in memory as given.
    EXPECT_EQ(odd.getProfileName(), std::string("\xff"));
}

TEST(AutoConnectConfig, EncodeAndDecodeAreInverse) {
    // The cases cover the default policy, empty strings, a "/" in a name and a backslash before a
    // slash in a subnet.
    const AutoConnectPolicy policies[] = {
        {},
        {true, false, "a/b", {{"1.2.3.0/24", "1.2.3.4"}, {"", ""}}},
        {false, true, "", {{"x\\/y", std::nullopt}}},
    };
    for (const auto& policy : policies) EXPECT_EQ(AutoConnectPolicy::decode(policy.encode()), policy);
}

} // namespace
} // namespace tessaron
