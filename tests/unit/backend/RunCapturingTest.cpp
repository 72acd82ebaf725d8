// An external program's standard output with a time-out: what it wrote
// before it was ended, its exit status ignored, and the text for a program
// that cannot start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/RunCapturing.h"
#include "unit/daemon/DaemonTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;

TEST(RunCapturing, OutputUntilTheEndOrTheTimeOut) {
    struct Case {
        const char* name;
        std::optional<std::string> script; // no value: no program at the path
        mode_t mode;
        std::string expected;
    };
    const Case cases[] = {
        {"runs past its time-out", "echo first\necho second\nexec sleep 600\n", 0755, "first\nsecond\n"},
        {"exit status not looked at", "printf 'out'\nexit 3\n", 0755, "out"},
        {"standard error left out", "echo err >&2\necho out\n", 0755, "out\n"},
        {"invalid UTF-8 replaced", "printf 'a\\377b'\n", 0755, "a\xef\xbf\xbd" "b"},
        {"missing", std::nullopt, 0, "[unavailable: No such file or directory]"},
        {"not executable", "echo never\n", 0644, "[unavailable: Permission denied]"},
    };
    for (const auto& c : cases) {
        const test::TempDir dir;
        if (c.script) {
            dir.write("tool", "#!/bin/sh\n" + *c.script);
            ::chmod(dir.file("tool").c_str(), c.mode);
        }
        EXPECT_EQ(runCapturing(dir.file("tool"), {}, 500ms), c.expected) << c.name;
    }
}

} // namespace
} // namespace tessaron
