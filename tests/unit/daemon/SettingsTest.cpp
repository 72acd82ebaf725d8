/*
 * Tests Settings::load, which reads BackendUrl and ApiKey from the Tessaron section of an
 * appsettings.json file. On failure it throws SettingsLoadError, whose kind tells a missing file
 * from a malformed one and whose describe() gives the text to show.
 */
#include "daemon/Settings.h"

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

namespace tessaron {
namespace {

TEST(Settings, ReadsBothValuesAndDropsOneTrailingSlash) {
    struct Case {
        const char* file;
        const char* backendUrl;
        const char* apiKey;
    } cases[] = {
        {R"({"Tessaron":{"BackendUrl":"https://vpn.example.com:8443/","ApiKey":"k-1/+="}})",
         "https://vpn.example.com:8443", "k-1/+="},
        {R"({"Tessaron":{"BackendUrl":"","ApiKey":""}})", "", ""},
        {R"({"Tessaron":{"BackendUrl":"/","ApiKey":"a"}})", "", "a"},
        {R"({"Tessaron":{"BackendUrl":"https://h//","ApiKey":"a"}})", "https://h/", "a"},
        {R"({"Other":1,"Tessaron":{"BackendUrl":"https://h","ApiKey":"a","Extra":[1]}})", "https://h", "a"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write("appsettings.json", c.file);
        const Settings s = Settings::load(dir.file("appsettings.json"));
        EXPECT_EQ(s.backendUrl, c.backendUrl) << c.file;
        EXPECT_EQ(s.apiKey, c.apiKey) << c.file;
    }
}

TEST(Settings, MalformedFilesNameTheCauseWithoutQuotingTheFile) {
    // Each case breaks one rule: a non-string value, a missing ApiKey, the section name in another
    // letter case, a section that is not an object, an array root, invalid JSON, or an empty file.
    const char* cases[] = {
        R"({"Tessaron":{"BackendUrl":5,"ApiKey":"secret-key"}})",
        R"({"Tessaron":{"BackendUrl":"https://h"}})",
        R"({"tessaron":{"BackendUrl":"https://h","ApiKey":"secret-key"}})",
        R"({"Tessaron":"secret-key"})",
        R"(["secret-key"])",
        R"({"Tessaron":{"BackendUrl":"https://h","ApiKey":secret-key}})",
        "",
    };
    for (const char* file : cases) {
        test::TempDir dir;
        dir.write("appsettings.json", file);
        try {
            Settings::load(dir.file("appsettings.json"));
            ADD_FAILURE() << "loaded: " << file;
        } catch (const SettingsLoadError& e) {
            EXPECT_EQ(e.kind(), SettingsLoadError::Kind::malformed) << file;
            EXPECT_EQ(e.describe().rfind("appsettings.json is malformed: ", 0), 0u) << e.describe();
            // Every case carries the text secret-key, so its absence from describe() shows the
            // message names the cause without echoing file content.
            EXPECT_EQ(e.describe().find("secret-key"), std::string::npos) << e.describe();
        }
    }
}

TEST(Settings, MissingFileTextStartsWithThePath) {
    test::TempDir dir;
    const std::string path = dir.file("appsettings.json");
    try {
        Settings::load(path);
        ADD_FAILURE();
    } catch (const SettingsLoadError& e) {
        EXPECT_EQ(e.kind(), SettingsLoadError::Kind::missing);
        // The message begins with the path that was asked for and names the example file to copy.
        EXPECT_EQ(e.describe(),
                  path + " not found. Copy /usr/share/doc/tessaron/appsettings.json.example there and fill in BackendUrl + ApiKey.");
    }
}

TEST(Settings, UnreadableFileIsMalformedNotMissing) {
    test::TempDir dir;
    ::mkdir(dir.file("appsettings.json").c_str(), 0700); // a directory cannot be read as the file
    try {
        Settings::load(dir.file("appsettings.json"));
        ADD_FAILURE();
    } catch (const SettingsLoadError& e) {
        // Only an absent path counts as missing; a path that exists but cannot be read as a file
        // is reported as malformed.
        EXPECT_EQ(e.kind(), SettingsLoadError::Kind::malformed);
    }
}

} // namespace
} // namespace tessaron
