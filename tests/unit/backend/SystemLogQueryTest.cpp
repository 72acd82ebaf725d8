// The programs that read our own system-log entries back: journalctl on
// Linux and the unified log's "log show" on macOS, each given exactly its
// arguments (a recording stand-in takes the program's place), and the real
// journalctl where a journal is running.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/Diagnostics.h"
#include "backend/RunCapturing.h"
#include "platform/SystemLog.h"
#include "platform/SystemLogQuery.h"
#include "unit/daemon/DaemonTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

// A stand-in at dir/tool that writes each argument on a line of dir/args.
std::string recordingTool(const test::TempDir& dir) {
    dir.write("tool", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir.file("args") +
                          "'\necho recorded\n");
    ::chmod(dir.file("tool").c_str(), 0755);
    return dir.file("tool");
}

TEST(SystemLogQuery, EachPlatformsProgramAndArguments) {
    struct Case {
        const char* name;
        platform::SystemLogQuery query;
        std::string program;
        std::string recordedArgs;
    };
    const test::TempDir dir;
    const Case cases[] = {
        {"linux", platform::journalLogQuery("/usr/bin/journalctl", Diagnostics::maxLogLines), "/usr/bin/journalctl",
         "--since=-48h\n--lines=3000\n--no-pager\n--quiet\n--output=short-iso-precise\n"
         "TESSARON_SUBSYSTEM=com.kestrom.tessaron\n"},
        {"macos", platform::macUnifiedLogQuery(), "/usr/bin/log",
         "show\n--last\n48h\n--predicate\nsubsystem == \"com.kestrom.tessaron\"\n--style\ncompact\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.query.program, c.program) << c.name;
        EXPECT_EQ(c.query.timeout, 5s) << c.name;
        EXPECT_EQ(runCapturing(recordingTool(dir), c.query.arguments, c.query.timeout), "recorded\n") << c.name;
        EXPECT_EQ(dir.read("args"), c.recordedArgs) << c.name;
    }
}

TEST(SystemLogQuery, TheRealJournalHoldsOurEntries) {
    if (::access("/run/systemd/journal/socket", F_OK) != 0) GTEST_SKIP() << "no journald running here";
    const std::string marker = "diagnostics test entry " + std::to_string(::getpid());
    platform::writeSystemLog("tessarond", "daemon", platform::SystemLogLevel::info, marker);
    const platform::SystemLogQuery query = platform::journalLogQuery("/usr/bin/journalctl", Diagnostics::maxLogLines);
    bool found = false;
    // journald files an entry shortly after it is sent.
    for (int i = 0; i < 300 && !found; ++i) {
        found = runCapturing(query.program, query.arguments, query.timeout).find(marker) != std::string::npos;
        if (!found) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace tessaron
