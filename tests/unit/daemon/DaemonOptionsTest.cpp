/*
 * Checks DaemonOptions: its production defaults, and how fromOverridesJson replaces only the keys
 * a document names. It also checks the paths derived from the data directory and the timings
 * scaled by TimingDivisor. Input it cannot use, such as unknown keys, wrong types, relative paths,
 * empty or zero values, malformed JSON or a missing file, throws DaemonOptionsError.
 */
#include "daemon/DaemonOptions.h"

#include <gtest/gtest.h>

#include "DaemonTestSupport.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {
namespace {

TEST(DaemonOptions, ProductionValuesWithoutOverrides) {
    const DaemonOptions options;
    EXPECT_EQ(options.dataDirectory, "/var/lib/tessaron");
    EXPECT_EQ(options.socketPath, "/var/run/tessaron.sock");
    EXPECT_EQ(options.settingsPath(), "/var/lib/tessaron/appsettings.json");
    // An empty object changes nothing, so the default socket path survives.
    EXPECT_EQ(DaemonOptions::fromOverridesJson("{}").socketPath, "/var/run/tessaron.sock");
}

TEST(DaemonOptions, OverridesReplaceOnlyWhatTheyName) {
    // Only the four named keys change. The settings path follows the new data directory because it
    // is derived from it, not stored.
    const DaemonOptions o = DaemonOptions::fromOverridesJson(
        R"({"DataDirectory":"/tmp/d","SocketPath":"/tmp/s.sock","IpcIoTimeoutMs":250,"IpcMaxConnections":3})");
    EXPECT_EQ(o.dataDirectory, "/tmp/d");
    EXPECT_EQ(o.settingsPath(), "/tmp/d/appsettings.json");
    EXPECT_EQ(o.socketPath, "/tmp/s.sock");
    EXPECT_EQ(o.ipcIoTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(o.ipcMaxConnections, 3u);
}

TEST(DaemonOptions, ServerSyncOverrides) {
    const DaemonOptions defaults;
    EXPECT_EQ(defaults.caFile, "");
    EXPECT_EQ(defaults.echoUrl, "");
    // Defaults before scaling: the first heartbeat after 5 s, and a 3 s wait for the offline
    // notice.
    EXPECT_EQ(defaults.syncTimings.heartbeatFirst, std::chrono::seconds(5));
    EXPECT_EQ(defaults.syncTimings.offlineNoticeWait, std::chrono::seconds(3));

    // Scaling paces the loops; the shutdown bound has a key of its own, in
    // whichever order the two come.
    for (const char* text : {R"({"CaFile":"/tmp/ca.crt","EchoUrl":"https://127.0.0.1:1/ip","TimingDivisor":100,"OfflineNoticeWaitMs":700})",
                             R"({"OfflineNoticeWaitMs":700,"TimingDivisor":100,"CaFile":"/tmp/ca.crt","EchoUrl":"https://127.0.0.1:1/ip"})"}) {
        const DaemonOptions o = DaemonOptions::fromOverridesJson(text);
        EXPECT_EQ(o.caFile, "/tmp/ca.crt");
        EXPECT_EQ(o.echoUrl, "https://127.0.0.1:1/ip");
        // Each sync timing is its default divided by 100; for example, the 5 s first heartbeat
        // becomes 50 ms.
        EXPECT_EQ(o.syncTimings.heartbeatFirst, std::chrono::milliseconds(50));
        EXPECT_EQ(o.syncTimings.pollFirst, std::chrono::milliseconds(100));
        EXPECT_EQ(o.syncTimings.updateFirst, std::chrono::milliseconds(600));
        EXPECT_EQ(o.syncTimings.noServerRecheck, std::chrono::milliseconds(30));
        EXPECT_EQ(o.syncTimings.pollRetry, std::chrono::milliseconds(150));
        EXPECT_EQ(o.syncTimings.updateEvery, std::chrono::milliseconds(36000));
        EXPECT_EQ(o.syncTimings.heartbeatMinute, std::chrono::milliseconds(600));
        // OfflineNoticeWaitMs is taken as given and is not scaled, whether it comes before or
        // after TimingDivisor in the JSON.
        EXPECT_EQ(o.syncTimings.offlineNoticeWait, std::chrono::milliseconds(700));
    }
    // Dividing by a million would bring the no-server recheck below a millisecond; it comes out as
    // 1 ms, not zero.
    EXPECT_EQ(DaemonOptions::fromOverridesJson(R"({"TimingDivisor":1000000})").syncTimings.noServerRecheck,
              std::chrono::milliseconds(1));
}

TEST(DaemonOptions, TunnelOverrides) {
    // With only DataDirectory set, the run directory and the first wireguard-go candidate move
    // under it. The UAPI socket directory and the two system candidates keep their defaults.
    const TunnelEngineOptions installed = DaemonOptions::fromOverridesJson(R"({"DataDirectory":"/tmp/d"})").tunnelEngineOptions();
    EXPECT_EQ(installed.runDirectory, "/tmp/d/run");
    EXPECT_EQ(installed.uapi.socketDirectory, "/var/run/wireguard");
    EXPECT_EQ(installed.wireguardGoCandidates,
              (std::vector<std::string>{"/tmp/d/bin/wireguard-go", "/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"}));
    EXPECT_EQ(DaemonOptions{}.routeProbeTarget, "1.1.1.1");
    EXPECT_EQ(DaemonOptions{}.tunnelTimings.gatewayProbeWindow, std::chrono::seconds(15));
    EXPECT_TRUE(DaemonOptions{}.resolverFiles.empty());

    const DaemonOptions o = DaemonOptions::fromOverridesJson(
        R"({"WireGuardGoCandidates":["/opt/wg","/usr/bin/wireguard-go"],"RunDirectory":"/tmp/run",)"
        R"("UapiSocketDirectory":"/tmp/wg","RouteProbeTarget":"10.98.0.1","TimingDivisor":5,)"
        R"("ResolverFiles":["/tmp/resolv.conf"]})");
    const TunnelEngineOptions engine = o.tunnelEngineOptions();
    // A given candidate list replaces the default list entirely; nothing is added to it.
    EXPECT_EQ(engine.wireguardGoCandidates, (std::vector<std::string>{"/opt/wg", "/usr/bin/wireguard-go"}));
    EXPECT_EQ(engine.runDirectory, "/tmp/run");
    EXPECT_EQ(engine.uapi.socketDirectory, "/tmp/wg");
    EXPECT_EQ(o.routeProbeTarget, "10.98.0.1");
    // With a divisor of 5, the 15 s default gateway probe window becomes 3 s. The other tunnel
    // timings below are scaled the same way.
    EXPECT_EQ(o.tunnelTimings.gatewayProbeWindow, std::chrono::seconds(3));
    EXPECT_EQ(o.tunnelTimings.gatewayProbeTimeout, std::chrono::milliseconds(800));
    EXPECT_EQ(o.tunnelTimings.pauseAfterFailedProbe, std::chrono::milliseconds(400));
    EXPECT_EQ(o.tunnelTimings.pauseAfterStaleHandshake, std::chrono::milliseconds(400));
    EXPECT_EQ(o.tunnelTimings.networkChangeDebounce, std::chrono::milliseconds(600));
    EXPECT_EQ(o.tunnelTimings.pauseBeforeReverify, std::chrono::seconds(1));
    EXPECT_EQ(o.tunnelTimings.autoActionInterval, std::chrono::seconds(12));
    EXPECT_EQ(o.resolverFiles, std::vector<std::string>{"/tmp/resolv.conf"});
}

TEST(DaemonOptions, UpdateInstallOverrides) {
    const DaemonOptions defaults;
    // The updates directory is derived from the data directory, so it moves to /tmp/d/updates with
    // it.
    EXPECT_EQ(defaults.updatesDirectory(), "/var/lib/tessaron/updates");
    EXPECT_EQ(defaults.dpkgPath, "/usr/bin/dpkg");
    EXPECT_EQ(defaults.systemdMarkerPath, "/run/systemd/system");
    const DaemonOptions o = DaemonOptions::fromOverridesJson(
        R"({"DataDirectory":"/tmp/d","DpkgPath":"/tmp/fake-dpkg","SystemdMarkerPath":"/tmp/none"})");
    EXPECT_EQ(o.updatesDirectory(), "/tmp/d/updates");
    EXPECT_EQ(o.dpkgPath, "/tmp/fake-dpkg");
    EXPECT_EQ(o.systemdMarkerPath, "/tmp/none");
}

TEST(DaemonOptions, RefusesWhatItDoesNotUnderstand) {
    // Each text breaks one rule: a misspelled key, a wrong JSON type, a relative path, an empty
    // data directory, a zero or negative number, a number too large, a non-integer divisor, an
    // http echo URL, an empty list, a host name or prefix or IPv6 address as route probe target, a
    // non-object, broken JSON or empty text.
    for (const char* text : {R"({"DataDir":"/tmp"})", R"({"SocketPath":5})", R"({"SocketPath":"relative.sock"})",
                             R"({"DataDirectory":""})", R"({"IpcIoTimeoutMs":0})", R"({"IpcIoTimeoutMs":"5"})",
                             R"({"IpcMaxConnections":-1})", R"({"IpcMaxConnections":18446744073709551615})",
                             R"({"CaFile":"ca.crt"})", R"({"EchoUrl":"http://127.0.0.1/ip"})", R"({"EchoUrl":1})",
                             R"({"TimingDivisor":0})", R"({"TimingDivisor":2.5})", R"({"OfflineNoticeWaitMs":0})",
                             R"({"WireGuardGoCandidates":[]})", R"({"WireGuardGoCandidates":"/usr/bin/wireguard-go"})",
                             R"({"WireGuardGoCandidates":["wireguard-go"]})", R"({"RunDirectory":"run"})",
                             R"({"UapiSocketDirectory":7})", R"({"RouteProbeTarget":"one.one.one.one"})",
                             R"({"RouteProbeTarget":"1.1.1.1/32"})", R"({"RouteProbeTarget":"::1"})",
                             R"({"ResolverFiles":["resolv.conf"]})", R"({"ResolverFiles":[]})",
                             R"({"DpkgPath":"dpkg"})", R"({"SystemdMarkerPath":true})", "[]", "{", ""}) {
        EXPECT_THROW(DaemonOptions::fromOverridesJson(text), DaemonOptionsError) << text;
    }
    test::TempDir dir;
    // A file that does not exist throws the same error type; an existing file is parsed like the
    // JSON text.
    EXPECT_THROW(DaemonOptions::fromOverridesFile(dir.file("none.json")), DaemonOptionsError);
    dir.write("o.json", R"({"SocketPath":"/tmp/x.sock"})");
    EXPECT_EQ(DaemonOptions::fromOverridesFile(dir.file("o.json")).socketPath, "/tmp/x.sock");
}

} // namespace
} // namespace tessaron
