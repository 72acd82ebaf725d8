#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tessaron::platform {
namespace {

namespace fs = std::filesystem;

// What a writer killed between its create and its rename leaves is removed
// at start; every other file stays, and nothing outside is reached.
TEST(AtomicFile, LeftoverTemporariesAreRemovedBelowTheDirectory) {
    char pattern[] = "/tmp/tessaron-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    char outsidePattern[] = "/tmp/tessaron-atomic-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outsidePattern), nullptr);
    const fs::path outside = outsidePattern;
    fs::create_directories(root / "run");
    fs::create_directories(root / "users" / "alice");
    const auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };

    const std::vector<fs::path> leftovers = {
        root / "appsettings.json.tmp-0123456789ab",
        root / "run" / "work.json.tmp-a1b2c3d4e5f6",
        root / "users" / "alice" / "home.conf.enc.tmp-ffffffffffff",
    };
    const std::vector<fs::path> kept = {
        root / "run" / "work.json",
        root / "run" / ".work.name",
        root / "notes.tmp-",
        root / "a.tmp-0123456789",           // too short for the writer's suffix
        root / "a.tmp-0123456789abc",        // too long
        root / "a.tmp-0123456789AB",         // the writer's digits are lower case
        root / "users" / "alice" / "home.conf.enc",
        outside / "other.json.tmp-0123456789ab",
    };
    for (const auto& p : leftovers) touch(p);
    for (const auto& p : kept) touch(p);
    // A link to elsewhere is not followed.
    fs::create_directory_symlink(outside, root / "link");
    // A directory of such a name stays: only regular files are removed.
    fs::create_directories(root / "dir.tmp-0123456789ab");

    std::vector<std::string> removed = removeLeftoverTemporaries(root.string());

    // Each file removed is named, for the start-up's log.
    std::vector<std::string> expected;
    for (const auto& p : leftovers) expected.push_back(p.string());
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(root / "dir.tmp-0123456789ab"));
    fs::remove_all(root);
    fs::remove_all(outside);
}

TEST(AtomicFile, AnExclusiveCreateNeverTakesThePlaceOfWhatIsThere) {
    char pattern[] = "/tmp/tessaron-exclusive-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/key";
    EXPECT_TRUE(createFileExclusive(path, "first", 0400));
    EXPECT_EQ(readFile(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_FALSE(createFileExclusive(path, "second", 0400));
    EXPECT_EQ(readFile(path), "first");
    // Nor a directory, nor the place a dangling link points to.
    fs::create_directory(dir + "/taken");
    EXPECT_FALSE(createFileExclusive(dir + "/taken", "x", 0600));
    fs::create_symlink(dir + "/nowhere", dir + "/link");
    EXPECT_FALSE(createFileExclusive(dir + "/link", "x", 0600));
    EXPECT_FALSE(fs::exists(dir + "/nowhere"));
    // No temporary file is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"key", "link", "taken"}));
    fs::remove_all(dir);
}

TEST(AtomicFile, LeftoverRemovalOfAMissingDirectoryDoesNothing) {
    EXPECT_TRUE(removeLeftoverTemporaries("/nonexistent/tessaron-atomic").empty());
}

} // namespace
} // namespace tessaron::platform
