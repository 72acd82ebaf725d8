#include "daemon/DaemonOptions.h"

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"

namespace tessaron {
namespace {

TEST(DaemonOptions, ProductionValuesWithoutOverrides) {
    const DaemonOptions options;
    EXPECT_EQ(options.dataDirectory, "/var/lib/tessaron");
    EXPECT_EQ(options.socketPath, "/var/run/tessaron.sock");
    EXPECT_EQ(options.settingsPath(), "/var/lib/tessaron/appsettings.json");
    EXPECT_EQ(DaemonOptions::fromOverridesJson("{}").socketPath, "/var/run/tessaron.sock");
}

TEST(DaemonOptions, OverridesReplaceOnlyWhatTheyName) {
    const DaemonOptions o = DaemonOptions::fromOverridesJson(
        R"({"DataDirectory":"/tmp/d","SocketPath":"/tmp/s.sock","IpcIoTimeoutMs":250,"IpcMaxConnections":3})");
    EXPECT_EQ(o.dataDirectory, "/tmp/d");
    EXPECT_EQ(o.settingsPath(), "/tmp/d/appsettings.json");
    EXPECT_EQ(o.socketPath, "/tmp/s.sock");
    EXPECT_EQ(o.ipcIoTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(o.ipcMaxConnections, 3u);
}

TEST(DaemonOptions, RefusesWhatItDoesNotUnderstand) {
    for (const char* text : {R"({"DataDir":"/tmp"})", R"({"SocketPath":5})", R"({"SocketPath":"relative.sock"})",
                             R"({"DataDirectory":""})", R"({"IpcIoTimeoutMs":0})", R"({"IpcIoTimeoutMs":"5"})",
                             R"({"IpcMaxConnections":-1})", R"({"IpcMaxConnections":18446744073709551615})",
                             "[]", "{", ""}) {
        EXPECT_THROW(DaemonOptions::fromOverridesJson(text), DaemonOptionsError) << text;
    }
    test::TempDir dir;
    EXPECT_THROW(DaemonOptions::fromOverridesFile(dir.file("none.json")), DaemonOptionsError);
    dir.write("o.json", R"({"SocketPath":"/tmp/x.sock"})");
    EXPECT_EQ(DaemonOptions::fromOverridesFile(dir.file("o.json")).socketPath, "/tmp/x.sock");
}

} // namespace
} // namespace tessaron
