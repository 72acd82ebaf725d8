// How the macOS tunnel engine starts wireguard-go and recognises it again:
// the single argument "utun", the name file alone telling the interface,
// and a process known by what ps says of its start and executable.
#include "platform/macos/MacTunnelProcessInspector.h"

#include <gtest/gtest.h>

#include "unit/tunnel/RecordingRunner.h"

namespace tessaron::platform {
namespace {

const std::string program = "/Library/Application Support/Tessaron/bin/wireguard-go";

TEST(MacTunnelProcessInspector, IdentityFromThePrintout) {
    struct Case {
        const char* name;
        std::string printout;
        std::optional<ProcessIdentity> identity;
    } cases[] = {
        {"running", "Ss   Wed Dec 16 12:46:19 2026     " + program + "\n",
         ProcessIdentity{program, "Wed Dec 16 12:46:19 2026"}},
        {"a one-digit day, padded", "S    Sun Mar  1 09:05:00 2026     /usr/local/bin/wireguard-go\n",
         ProcessIdentity{"/usr/local/bin/wireguard-go", "Sun Mar 1 09:05:00 2026"}},
        {"a path with inner blanks kept", "R+   Wed Dec 16 12:46:19 2026 /opt/a  b/wireguard-go  \n",
         ProcessIdentity{"/opt/a  b/wireguard-go", "Wed Dec 16 12:46:19 2026"}},
        {"a zombie", "Z    Wed Dec 16 12:46:19 2026     (wireguard-go)\n", std::nullopt},
        {"no such process", "", std::nullopt},
        {"no executable", "S    Wed Dec 16 12:46:19 2026\n", std::nullopt},
        {"a header line", "STAT STARTED                      COMM\nS    Wed Dec 16 12:46:19 2026 /bin/x\n",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacTunnelProcessInspector::identityFromPs(c.printout), c.identity) << c.name;
}

TEST(MacTunnelProcessInspector, AsksPsForOneProcess) {
    testing::RecordingRunner runner;
    const std::string query = "/bin/ps -o stat= -o lstart= -o comm= -p 4242";
    runner.outputs[query] = "Ss   Wed Dec 16 12:46:19 2026     " + program + "\n";
    const MacTunnelProcessInspector inspector(runner);
    EXPECT_EQ(inspector.identity(4242), (ProcessIdentity{program, "Wed Dec 16 12:46:19 2026"}));
    EXPECT_EQ(runner.commands, std::vector<std::string>{query});

    // Never a question about a pid that kill(2) would read as a group.
    runner.commands.clear();
    EXPECT_EQ(inspector.identity(0), std::nullopt);
    EXPECT_EQ(inspector.identity(-5), std::nullopt);
    EXPECT_TRUE(runner.commands.empty());
}

TEST(MacTunnelProcessInspector, LaunchesWithTheBarePrefixAndReadsTheNameFile) {
    testing::RecordingRunner runner;
    const MacTunnelProcessInspector inspector(runner);
    EXPECT_EQ(inspector.launchArgument("utun"), "utun");
    EXPECT_EQ(inspector.attachedInterface(4242), std::nullopt);
    EXPECT_TRUE(runner.commands.empty());
}

// Start-up looks for a wireguard-go that the run directory's name file ties
// to this daemon; on macOS the start environment comes from ps -E, one line
// of blank-separated entries whose values may hold blanks themselves.
TEST(MacTunnelProcessInspector, StartEnvironmentFromPs) {
    const std::string nameFile = "/Library/Application Support/Tessaron/run/.work.name";
    struct Case {
        const char* name;
        std::string printout;
        std::optional<std::string> value;
    } cases[] = {
        {"between other entries",
         program + " utun WG_PROCESS_FOREGROUND=1 WG_TUN_NAME_FILE=" + nameFile + " LOG_LEVEL=error\n", nameFile},
        {"the last entry", program + " utun WG_TUN_NAME_FILE=" + nameFile + "\n", nameFile},
        {"an empty value", program + " utun WG_TUN_NAME_FILE= LOG_LEVEL=error\n", ""},
        {"not in the environment", program + " utun LOG_LEVEL=error\n", std::nullopt},
        {"only inside another entry's name", program + " utun XWG_TUN_NAME_FILE=/x\n", std::nullopt},
        {"no such process", "", std::nullopt},
        {"two lines", "a WG_TUN_NAME_FILE=/x\nb WG_TUN_NAME_FILE=/y\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MacTunnelProcessInspector::environmentEntryFromPs(c.printout, "WG_TUN_NAME_FILE"), c.value);
    }

    testing::RecordingRunner runner;
    const std::string query = "/bin/ps -E -ww -o command= -p 4242";
    runner.outputs[query] = program + " utun WG_TUN_NAME_FILE=" + nameFile + "\n";
    runner.outputs["/bin/ps -ax -o pid="] = "    1\n  4242\n 99999\n";
    const MacTunnelProcessInspector inspector(runner);
    EXPECT_EQ(inspector.allProcesses(), (std::vector<pid_t>{1, 4242, 99999}));
    EXPECT_EQ(inspector.startEnvironment(4242, "WG_TUN_NAME_FILE"), nameFile);
    EXPECT_EQ(inspector.startEnvironment(0, "WG_TUN_NAME_FILE"), std::nullopt);
    EXPECT_EQ(runner.commands, (std::vector<std::string>{"/bin/ps -ax -o pid=", query}));
}

} // namespace
} // namespace tessaron::platform
