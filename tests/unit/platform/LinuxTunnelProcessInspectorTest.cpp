// The interface a tun descriptor is attached to, as its fdinfo tells it.
#include "platform/linux/LinuxTunnelProcessInspector.h"

#include <gtest/gtest.h>

namespace tessaron::platform {
namespace {

// The value after "iff:" is taken with its leading tabs and spaces dropped. Of several such lines,
// the last with a value wins, and a later empty one is passed over. A key that does not start its
// line gives nothing.
TEST(LinuxTunnelProcessInspector, InterfaceInFdinfo) {
    struct Case {
        const char* fdinfo;
        std::optional<std::string> iface;
    } cases[] = {
        {"pos:\t0\nflags:\t0100002\nmnt_id:\t25\nino:\t140\niff:\tutun3\n", "utun3"},
        {"iff:\tutun3", "utun3"},
        {"iff:  \t utun12", "utun12"},
        {"pos:\t0\nflags:\t02\n", std::nullopt},
        {"iff:\t\n", std::nullopt},
        {"iff:\tutun1\niff:\tutun2\n", "utun2"},
        {"iff:\tutun1\niff:\n", "utun1"},
        {" iff:\tutun1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxTunnelProcessInspector::interfaceInFdinfo(c.fdinfo), c.iface) << c.fdinfo;
}

} // namespace
} // namespace tessaron::platform
