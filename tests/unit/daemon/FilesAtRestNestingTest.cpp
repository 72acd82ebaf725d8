// The files the daemon reads back as JSON (settings, overrides, its
// registration, the auto-connect policy, tunnel markers): one nested far
// deeper than any the daemon writes is refused as a malformed one is, and
// reading it never builds the deep value.
#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "base/Log.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/DaemonOptions.h"
#include "daemon/RegistrationStore.h"
#include "daemon/Settings.h"
#include "tunnel/TunnelMarker.h"

namespace tessaron {
namespace {

const std::string deep = std::string(100000, '[') + std::string(100000, ']');

TEST(FilesAtRest, ADeeplyNestedFileIsRefusedAsMalformed) {
    test::TempDir dir;
    dir.write("appsettings.json", R"({"Tessaron":{"BackendUrl":"","ApiKey":"","x":)" + deep + "}}");
    try {
        Settings::load(dir.file("appsettings.json"));
        ADD_FAILURE() << "loaded";
    } catch (const SettingsLoadError& e) {
        EXPECT_EQ(e.describe(), "appsettings.json is malformed: nested deeper than 64 levels");
    }

    try {
        DaemonOptions::fromOverridesJson(R"({"TimingDivisor":)" + deep + "}");
        ADD_FAILURE() << "read";
    } catch (const DaemonOptionsError& e) {
        EXPECT_EQ(e.describe(), "overrides: nested deeper than 64 levels");
    }

    EXPECT_EQ(AutoConnectPolicy::decode(R"({"AdminEnabled":true,"Enabled":true,"TrustedNetworks":[],"x":)" + deep + "}"),
              std::nullopt);
    EXPECT_EQ(TunnelMarker::fromJson(R"({"profile":"work","iface":"utun3","pid":42,"x":)" + deep + "}"),
              std::nullopt);

    // A registration file that cannot be read is kept beside and replaced.
    LogCapture logs;
    dir.write("registration.json",
              R"({"ClientId":"7DB1145C-E0FC-44E3-BC4A-DD29979D69CA","IsActive":true,"x":)" + deep + "}");
    const RegistrationStore store(dir.path());
    EXPECT_NE(store.loadClientId().id.upperText(), "7DB1145C-E0FC-44E3-BC4A-DD29979D69CA");
    EXPECT_TRUE(logs.contains("Could not read registration.json (nested deeper than 64 levels; kept as "
                              "registration.json.damaged) \u2014 generating new client ID"));
}

} // namespace
} // namespace tessaron
