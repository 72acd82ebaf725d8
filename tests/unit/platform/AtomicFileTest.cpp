#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

    removeLeftoverTemporaries(root.string());

    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(root / "dir.tmp-0123456789ab"));
    fs::remove_all(root);
    fs::remove_all(outside);
}

TEST(AtomicFile, LeftoverRemovalOfAMissingDirectoryDoesNothing) {
    removeLeftoverTemporaries("/nonexistent/tessaron-atomic");
}

} // namespace
} // namespace tessaron::platform
