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

} // namespace
} // namespace tessaron::platform
