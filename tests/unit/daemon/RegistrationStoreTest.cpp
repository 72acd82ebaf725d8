/*
 * Tests Uuid text parsing and how RegistrationStore keeps the client identity in registration.json
 * under a data directory. loadClientId returns the stored id and its IsActive flag when the file
 * is usable; otherwise it makes a random id, writes it with IsActive false and reports wasActive
 * false. save writes an id, a flag and an optional check time. Each case uses its own TempDir, and
 * LogCapture records what the store logs so the tests can count the lines.
 */
#include "daemon/RegistrationStore.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "DaemonTestSupport.h"
#include "base/Log.h"

namespace tessaron {
namespace {

using nlohmann::json;

constexpr const char* lowerId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* upperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Only the hyphenated 8-4-4-4-12 hex form is accepted. Both letter cases parse to equal values,
// and upperText prints upper case.
TEST(Uuid, ParsesOnlyCanonicalTextOfEitherCase) {
    ASSERT_TRUE(Uuid::parse(lowerId));
    EXPECT_EQ(Uuid::parse(lowerId)->upperText(), upperId);
    EXPECT_EQ(Uuid::parse(lowerId), Uuid::parse(upperId));
    // Rejected: too short, empty, hyphens missing, braces, a trailing space, a non-hex digit, and
    // an underscore in place of a hyphen.
    for (const char* bad : {"abc", "", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5b-d9cb-469f-a165-70867728950e ", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "0f8fad5b-d9cb-469f-a165_70867728950e"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    // Two random ids differ, and one survives a round trip through its own text.
    const Uuid a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(Uuid::parse(a.upperText()), a);
}

TEST(RegistrationStore, MissingFileGivesANewIdentitySilentlyAndSavesIt) {
    test::TempDir dir;
    LogCapture logs;
    // The data subdirectory does not exist yet, so loading must create it as well as the file.
    RegistrationStore store(dir.path() + "/data");
    const auto identity = store.loadClientId();
    EXPECT_FALSE(identity.wasActive);
    // A missing file is the normal first run, so nothing is logged, unlike the unusable files
    // below.
    EXPECT_TRUE(logs.lines().empty());

    const json saved = json::parse(dir.read("data/registration.json"));
    // The new file holds only the two keys, with the id in upper case and no LastCheckedUtc.
    EXPECT_EQ(saved, (json{{"ClientId", identity.id.upperText()}, {"IsActive", false}}));
    // Owner-only permissions: 0600 on the file and 0700 on the directory made for it.
    EXPECT_EQ(test::fileMode(store.path()), 0600u);
    EXPECT_EQ(test::fileMode(dir.path() + "/data"), 0700u);
    // The identity then stays.
    EXPECT_EQ(store.loadClientId().id, identity.id);
}

TEST(RegistrationStore, UsableFilesLoadUnchanged) {
    // A lowercase id, a null or string LastCheckedUtc, and unknown keys are all accepted.
    const std::string cases[] = {
        std::string(R"({"ClientId":")") + lowerId + R"(","IsActive":true})",
        std::string(R"({"ClientId":")") + upperId + R"(","IsActive":true,"LastCheckedUtc":null})",
        std::string(R"({"ClientId":")") + lowerId + R"(","IsActive":true,"LastCheckedUtc":"x","Extra":{"a":1}})",
    };
    for (const auto& file : cases) {
        test::TempDir dir;
        dir.write("registration.json", file);
        LogCapture logs;
        const auto identity = RegistrationStore(dir.path()).loadClientId();
        EXPECT_EQ(identity.id.upperText(), upperId) << file;
        EXPECT_TRUE(identity.wasActive) << file;
        EXPECT_TRUE(logs.lines().empty()) << file;
        // Comparing the raw text shows a usable file is left as it was, lowercase id included,
        // rather than rewritten in canonical form.
        EXPECT_EQ(dir.read("registration.json"), file) << "not rewritten on load";
    }
}

TEST(RegistrationStore, UnusableFilesAreReplacedByANewIdentityWithOneLogLine) {
    // Each case fails one check: an id that is not a Uuid, IsActive as a number rather than a
    // boolean, IsActive missing, LastCheckedUtc of the wrong type, a non-string id, an empty file,
    // an object or array without the keys, and text that is not JSON.
    const std::string cases[] = {
        R"({"ClientId":"abc","IsActive":true})",
        std::string(R"({"ClientId":")") + lowerId + R"(","IsActive":1})",
        std::string(R"({"ClientId":")") + lowerId + R"("})",
        std::string(R"({"ClientId":")") + lowerId + R"(","IsActive":true,"LastCheckedUtc":5})",
        R"({"ClientId":5,"IsActive":true})",
        "",
        "{}",
        "[]",
        "not json",
    };
    for (const auto& file : cases) {
        test::TempDir dir;
        dir.write("registration.json", file);
        LogCapture logs;
        const auto identity = RegistrationStore(dir.path()).loadClientId();
        EXPECT_FALSE(identity.wasActive) << file;
        EXPECT_NE(identity.id.upperText(), upperId) << file;
        // Exactly one line is logged, as a warning rather than an error, with the cause between a
        // fixed prefix and a fixed suffix.
        ASSERT_EQ(logs.lines().size(), 1u) << file;
        const LogLine line = logs.lines()[0];
        EXPECT_FALSE(line.error);
        EXPECT_EQ(line.message.rfind("Could not read registration.json (", 0), 0u) << line.message;
        const std::string tail = ") \u2014 generating new client ID";
        EXPECT_EQ(line.message.substr(line.message.size() - tail.size()), tail);
        const json saved = json::parse(dir.read("registration.json"));
        EXPECT_EQ(saved, (json{{"ClientId", identity.id.upperText()}, {"IsActive", false}})) << file;
    }
}

// The identity the server knows a client by is gone once overwritten: the
// damaged file is kept beside it, the newest in place of an older one.
TEST(RegistrationStore, ADamagedIdentityIsKeptBesideBeforeANewOneIsWritten) {
    const std::string whole = std::string(R"({"ClientId":")") + lowerId + R"(","IsActive":true})";
    // The first 30 characters stop inside the id, so the text cannot parse as JSON.
    const std::string cut = whole.substr(0, 30);
    struct Case {
        const char* what;
        bool asDirectory;
        std::optional<std::string> olderCopy;
    } cases[] = {
        {"a cut file", false, std::nullopt},
        {"a cut file with an older copy kept", false, std::string("older")},
        {"a directory", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        if (c.asDirectory) {
            // A directory at the file's path cannot be read as the file. It is moved aside whole,
            // so its contents reappear under the .damaged name.
            ASSERT_TRUE(std::filesystem::create_directory(dir.file("registration.json")));
            dir.write("registration.json/inside", cut);
        } else {
            dir.write("registration.json", cut);
        }
        if (c.olderCopy) dir.write("registration.json.damaged", *c.olderCopy);
        LogCapture logs;
        const auto identity = RegistrationStore(dir.path()).loadClientId();

        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(logs.lines()[0].message.find("; kept as registration.json.damaged) \u2014 generating new client ID"),
                  std::string::npos)
            << logs.lines()[0].message;
        if (c.asDirectory)
            EXPECT_EQ(dir.read("registration.json.damaged/inside"), cut);
        else
            EXPECT_EQ(dir.read("registration.json.damaged"), cut);
        // After the move, the new identity takes the original name.
        EXPECT_EQ(json::parse(dir.read("registration.json")),
                  (json{{"ClientId", identity.id.upperText()}, {"IsActive", false}}));
    }
}

TEST(RegistrationStore, SaveWritesUpperCaseIdAndTime) {
    test::TempDir dir;
    RegistrationStore store(dir.path());
    test::ManualClock clock;
    // The clock's fixed wall time is written as ISO 8601 UTC with a trailing Z. The JSON is
    // compact, with keys in the order ClientId, IsActive, LastCheckedUtc.
    store.save(*Uuid::parse(lowerId), true, clock.wallNow());
    EXPECT_EQ(dir.read("registration.json"),
              std::string(R"({"ClientId":")") + upperId + R"(","IsActive":true,"LastCheckedUtc":"2025-03-01T08:15:30Z"})");
    EXPECT_EQ(test::fileMode(store.path()), 0600u);
}

TEST(RegistrationStore, SaveFailureWhenTheDirectoryCannotBeMade) {
    test::TempDir dir;
    dir.write("blocker", "a file where the directory should be");
    // A regular file stands where the data directory must go, so creating the directory fails.
    RegistrationStore store(dir.file("blocker") + "/data");
    LogCapture logs;
    // save reports the failure as one warning line rather than throwing, here with no check time
    // given.
    store.save(Uuid::random(), true, std::nullopt);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_FALSE(logs.lines()[0].error);
    EXPECT_EQ(logs.lines()[0].message.rfind("Could not write registration.json: ", 0), 0u);
}

} // namespace
} // namespace tessaron
