// The real job starter: exit statuses, a program that cannot start, and a
// job that forks away and keeps running without holding the starter up.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/JobRunner.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

TEST(ProcessJobRunner, GivesTheExitStatus) {
    platform::ProcessJobRunner runner;
    EXPECT_EQ(runner.run("/bin/true", {}), 0);
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "exit 5"}), 5);
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "kill -TERM $$"}), -1);
}

TEST(ProcessJobRunner, AProgramThatCannotStartIsAnError) {
    platform::ProcessJobRunner runner;
    try {
        runner.run("/nonexistent/launchctl", {});
        ADD_FAILURE() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(ProcessJobRunner, ADetachedJobOutlivesItsStarter) {
    char pattern[] = "/tmp/tessaron-job-test-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string done = dir + "/done";
    platform::ProcessJobRunner runner(30s);
    // The forked job waits for the starter to have returned, so a starter
    // that waited for it would never return.
    const std::string go = dir + "/go";
    EXPECT_EQ(runner.run("/usr/bin/setsid",
                         {"--fork", "/bin/sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; touch '" + done + "'"}),
              0);
    std::filesystem::create_directory(go);
    bool finished = false;
    for (int i = 0; i < 3000 && !finished; ++i) {
        finished = std::filesystem::exists(done);
        if (!finished) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(finished);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(ProcessJobRunner, AStarterThatHangsIsCutOff) {
    platform::ProcessJobRunner runner(200ms);
    EXPECT_EQ(runner.run("/bin/sleep", {"600"}), -1);
}

} // namespace
} // namespace tessaron
