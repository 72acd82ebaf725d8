// The enrolment-code, server-address and update-check commands against the
// test management server, the heartbeat each accepted change starts, who may
// change a configured server address, and the core's two other ways into the
// updater: the hourly check and a forced update. Install jobs are only
// recorded.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include <openssl/sha.h>

#include "CoreTestSupport.h"
#include "Sha256Hex.h"
#include "base/Log.h"
#include "ipc/ServerAddressExample.h"
#include "platform/AtomicFile.h"

namespace tessaron {
namespace {

using test::sha256Hex;

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::command;
using test::CoreRig;
using test::eventually;

// Refusals are compared as exact user-facing text.
const std::string adminOnly = "Only an administrator can change the server address.";
const std::string refusedCode = "That code was not accepted. Please try again.";

// One byte fewer than the buffer is passed, so the zero-filled last byte stays a terminator even
// when the name is cut short.
std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Runs a status build on the core's strand and waits for it, giving the core a turn before a test
// checks that nothing was sent.
void settle(CoreRig& rig) { rig.run(rig.core.buildTunnelStatus("")); }

PipeCommand mfaCode(const std::string& code) {
    PipeCommand c = command(CommandType::mfaEnrollConfirm);
    c.mfaCode = code;
    return c;
}

PipeCommand serverAddress(std::optional<std::string> dns) {
    PipeCommand c = command(CommandType::setBackendUrl);
    c.backendDns = std::move(dns);
    return c;
}

// Each accepted change starts a heartbeat, and each heartbeat shows up here as a register request.
size_t registrations(const CoreRig& rig) { return rig.server->requestsTo("/api/clients/register").size(); }

// The code is sent trimmed, with the client key in upper-case text; the heartbeat that follows
// registers under the confirming user, and the status reply's MfaRequired reaches the state.
TEST(MfaEnrollConfirm, AnAcceptedCodeBringsTheNewStateAtOnce) {
    CoreRig rig(true);
    rig.server->setStatusReply({{"IsActive", true}, {"MfaEnrollmentOpen", false}, {"MfaRequired", true}});
    EXPECT_EQ(rig.dispatch(mfaCode(" 123456 "), "alice"), PipeResponse::ok());

    const auto sent = rig.server->requestsTo("/api/clients/mfa/enroll-confirm");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), (json{{"ClientKey", rig.state.clientId().upperText()}, {"Code", "123456"}}));
    ASSERT_TRUE(eventually([&] { return registrations(rig) == 1; }));
    EXPECT_EQ(json::parse(rig.server->requestsTo("/api/clients/register")[0].body)["Username"], "alice");
    EXPECT_TRUE(eventually([&] { return rig.state.buildStatusSnapshot("alice").mfaRequired; }));
}

// A 400, a 500 and a dropped connection all end in the same refusal text, with no heartbeat, and
// the code never appears in any log line.
TEST(MfaEnrollConfirm, ARefusedOrUnansweredCodeIsRefusedWithoutAHeartbeat) {
    struct Case {
        const char* name;
        ts::Behaviour answer;
    } cases[] = {
        {"refused", ts::Behaviour::respond(400, R"({"error":"bad code"})")},
        {"server error", ts::Behaviour::respond(500, "")},
        {"connection dropped", ts::Behaviour::reset()},
    };
    for (const auto& c : cases) {
        CoreRig rig(true);
        rig.server->script("/api/clients/mfa/enroll-confirm", c.answer);
        LogCapture logs;
        EXPECT_EQ(rig.dispatch(mfaCode("654321")), PipeResponse::fail(refusedCode)) << c.name;
        settle(rig);
        EXPECT_EQ(registrations(rig), 0u) << c.name;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("654321"), std::string::npos) << c.name;
    }
}

// The server address is the daemon's root of trust (it pushes profiles and
// forces installers), so the first one too is an administrator's to set.
TEST(SetBackendUrl, OnlyAnAdministratorSetsTheFirstAddress) {
    // The server runs and is trusted, but the client is not pointed at it, so no address is
    // configured yet.
    CoreRig rig(true, {}, false);
    ASSERT_EQ(rig.backend.baseUrl(), "");
    // Typed with spaces around it plus a path and query; the address stored later is compared with
    // the server's own base URL.
    const std::string typed = "  https://127.0.0.1:" + std::to_string(rig.server->port()) + "/admin?x=1 ";
    LogCapture logs;
    // An empty account name is refused like any other non-administrator; only "root" is accepted
    // below.
    for (const char* account : {"nobody", "alice", ""}) {
        EXPECT_EQ(rig.dispatch(serverAddress(typed), account), PipeResponse::fail(adminOnly)) << account;
        EXPECT_EQ(rig.backend.baseUrl(), "");
    }
    EXPECT_TRUE(logs.contains("Refused to change the server address for nobody: not an administrator"));
    // Refused attempts write no backend.dat.
    EXPECT_FALSE(platform::fileExists(rig.dir.file("backend.dat")));
    settle(rig);
    EXPECT_EQ(registrations(rig), 0u);

    EXPECT_EQ(rig.dispatch(serverAddress(typed), "root"), PipeResponse::ok());
    EXPECT_EQ(rig.backend.baseUrl(), rig.server->baseUrl());
    // The file holds exactly the stored address.
    EXPECT_EQ(rig.dir.read("backend.dat"), rig.server->baseUrl());
    // The new server hears from this machine at once, under no account.
    ASSERT_TRUE(eventually([&] { return registrations(rig) == 1; }));
    // With no account behind the change, the machine registers under its host name.
    EXPECT_EQ(json::parse(rig.server->requestsTo("/api/clients/register")[0].body)["Username"], hostName());
    EXPECT_TRUE(eventually([&] { return rig.state.isBackendReachable() == true; }));
}

TEST(SetBackendUrl, AnUnusableAddressIsRefusedAndChangesNothing) {
    // A rig with no server and no configured address; missing, blank and hostless inputs all get
    // the example-based text.
    CoreRig rig(false);
    for (const std::optional<std::string>& dns :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   \n"),
          std::optional<std::string>("https://"), std::optional<std::string>("///"),
          std::optional<std::string>("...")}) {
        EXPECT_EQ(rig.dispatch(serverAddress(dns), "root"), PipeResponse::fail(invalidServerAddressText()))
            << dns.value_or("(none)");
        EXPECT_EQ(rig.dispatch(serverAddress(dns), "root").error,
                  "Enter a valid server address, for example vpn.example.com");
        EXPECT_EQ(rig.backend.baseUrl(), "");
    }
    EXPECT_FALSE(platform::fileExists(rig.dir.file("backend.dat")));
    // No heartbeat ran, so reachability is still unknown rather than false.
    EXPECT_EQ(rig.state.isBackendReachable(), std::nullopt) << "no heartbeat";

    // With an address already configured, a blank one is refused and the previous address and its
    // stored file stay.
    CoreRig configured(true);
    EXPECT_EQ(configured.dispatch(serverAddress("  "), "root"), PipeResponse::fail(invalidServerAddressText()));
    EXPECT_EQ(configured.backend.baseUrl(), configured.server->baseUrl()) << "the previous address stays";
    settle(configured);
    EXPECT_EQ(registrations(configured), 0u);
}

// An address is a URL and nothing else: once its ends are trimmed, a
// control character or white space inside it, or text that makes no https
// URL with a host, is refused; nothing is stored, logged or contacted.
TEST(SetBackendUrl, AnAddressThatIsNoURLIsRefusedAndChangesNothing) {
    // This text differs from invalidServerAddressText, which the blank and hostless inputs above
    // get.
    const std::string notValid = "The server address is not valid.";
    CoreRig rig(true);
    const std::string previous = rig.backend.baseUrl();
    const std::string persisted = rig.dir.read("backend.dat");
    LogCapture logs;
    for (const std::string dns : {
             // Covers line breaks, inner spaces and tabs, DEL, Unicode controls and spaces, an
             // embedded NUL, a bad or out-of-range port, an empty host, an unclosed bracket and
             // bytes that are not UTF-8; the NUL case is length 17, the 15 characters of the host
             // plus the NUL and "x".
             std::string("vpn.example.com\n[tessarond] ERROR forged line"),
             std::string("vpn.exa\rmple.com"),
             std::string("vpn.exa mple.com"),
             std::string("vpn.example.com\t:443"),
             std::string("vpn.example.com\x7f"),
             std::string("vpn.example.com\xc2\x85x"),       // NEL, a C1 control
             std::string("vpn.example.com\xc2\xa0x"),       // no-break space
             std::string("vpn.example.com\xe2\x80\xa8x"),   // line separator
             std::string("vpn.example.com\x00x", 17),
             std::string("vpn.example.com:notaport"),
             std::string("vpn.example.com:99999"),
             std::string("https://:443"),
             std::string("[::1"),
             std::string("vpn.example.com\xff"),
         }) {
        SCOPED_TRACE(dns);
        EXPECT_EQ(rig.dispatch(serverAddress(dns), "root"), PipeResponse::fail(notValid));
        EXPECT_EQ(rig.backend.baseUrl(), previous);
    }
    EXPECT_EQ(rig.dir.read("backend.dat"), persisted);
    // Not even the refusal is logged, so none of the typed text reaches the log.
    EXPECT_TRUE(logs.lines().empty());
    settle(rig);
    EXPECT_EQ(registrations(rig), 0u);
    // Ends are trimmed as before.
    EXPECT_EQ(rig.dispatch(serverAddress(" \t127.0.0.1:" + std::to_string(rig.server->port()) + "\n"), "root"),
              PipeResponse::ok());
}

// The empty address too gets the administrator refusal, so the account is checked before the
// address itself.
TEST(SetBackendUrl, OnlyAnAdministratorMayChangeAConfiguredAddress) {
    CoreRig rig(true);
    const std::string previous = rig.backend.baseUrl();
    LogCapture logs;
    for (const char* account : {"alice", "nobody", ""}) {
        for (const char* dns : {"vpn.example.com", ""}) {
            EXPECT_EQ(rig.dispatch(serverAddress(std::string(dns)), account), PipeResponse::fail(adminOnly))
                << account << " " << dns;
        }
    }
    EXPECT_TRUE(logs.contains("Refused to change the server address for alice: not an administrator"));
    EXPECT_EQ(rig.backend.baseUrl(), previous);
    settle(rig);
    EXPECT_EQ(registrations(rig), 0u);

    // The superuser may; the certificate also names localhost.
    const std::string other = "https://localhost:" + std::to_string(rig.server->port());
    EXPECT_EQ(rig.dispatch(serverAddress("localhost:" + std::to_string(rig.server->port())), "root"),
              PipeResponse::ok());
    EXPECT_EQ(rig.backend.baseUrl(), other);
    EXPECT_TRUE(eventually([&] { return registrations(rig) == 1; }));
}

// Accepting an address does not wait for its server; reachability turns false only after the
// heartbeat fails.
TEST(SetBackendUrl, AnAcceptedAddressAnswersSuccessEvenWhenItsServerIsDown) {
    CoreRig rig(false);
    // Nothing listens on port 1 of the loopback address.
    EXPECT_EQ(rig.dispatch(serverAddress("127.0.0.1:1"), "root"), PipeResponse::ok());
    EXPECT_EQ(rig.backend.baseUrl(), "https://127.0.0.1:1");
    EXPECT_TRUE(eventually([&] { return rig.state.isBackendReachable() == false; }))
        << "unreachable only once the first heartbeat failed";
}

// The server serves a package file; offer publishes it on the stable channel under the given
// version, with the package's SHA-256.
class UpdateCommands : public ::testing::Test {
protected:
    UpdateCommands() : rig(true) { rig.server->addFile("/downloads/Tessaron-1.12.0.deb", package); }

    void offer(const std::string& version) {
        rig.server->setVersionReply(
            "stable", {{"version", version}, {"downloadUrl", "/downloads/Tessaron-1.12.0.deb"}, {"sha256", sha256Hex(package)}});
    }
    // Every check answers with success and no error, and its data never carries release notes.
    VersionCheckResult checkUpdate() {
        const PipeResponse reply = rig.dispatch(command(CommandType::checkUpdate));
        EXPECT_TRUE(reply.success);
        EXPECT_EQ(reply.error, std::nullopt);
        EXPECT_EQ(reply.dataJson->find("ReleaseNotes"), std::string::npos);
        return VersionCheckResult::fromJson(*reply.dataJson);
    }
    // Installed means exactly one recorded job, the updater no longer applying, and the downloaded
    // file byte-for-byte equal to the package.
    bool installed() {
        return eventually([&] { return rig.jobs.calls().size() == 1 && !rig.updater.applying(); }) &&
               platform::readFile(rig.dir.file("updates/Tessaron-1.12.0.deb")) == package;
    }

    const std::string package = "the new package\n";
    CoreRig rig;
};

TEST_F(UpdateCommands, CheckUpdateAnswersAndInstallsANewerVersion) {
    // The running version is 1.11.16; an equal, older or non-numeric offer is no update, and an
    // unreadable reply reports the running version as the latest.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        VersionCheckResult answer;
    } cases[] = {
        {"equal", [&] { offer("1.11.16"); }, {false, "1.11.16", "1.11.16", std::nullopt}},
        {"older", [&] { offer("1.9"); }, {false, "1.11.16", "1.9", std::nullopt}},
        {"not dotted-numeric", [&] { offer("1.12.0-beta"); }, {false, "1.11.16", "1.12.0-beta", std::nullopt}},
        {"no reply",
         [&] { rig.server->script("/api/version/macos", ts::Behaviour::respond(200, "garbage", "text/plain")); },
         {false, "1.11.16", "1.11.16", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Scripts from the previous case are cleared so they cannot answer this one.
        rig.server->clearScripts();
        c.arrange();
        EXPECT_EQ(checkUpdate(), c.answer) << c.name;
        EXPECT_FALSE(rig.state.getUpdateAvailable()) << c.name;
    }
    settle(rig);
    EXPECT_TRUE(rig.jobs.calls().empty());

    rig.server->clearScripts();
    offer("1.12.0");
    EXPECT_EQ(checkUpdate(), (VersionCheckResult{true, "1.11.16", "1.12.0", std::nullopt}));
    EXPECT_TRUE(rig.state.getUpdateAvailable());
    EXPECT_TRUE(rig.run(rig.core.buildTunnelStatus("alice")).updateAvailable);
    EXPECT_TRUE(installed());
    // The installation checked again before it downloaded.
    EXPECT_EQ(rig.server->requestsTo("/api/version/macos").size(), 6u);

    // A version that is gone again clears the flag.
    offer("1.11.16");
    EXPECT_FALSE(checkUpdate().updateAvailable);
    EXPECT_FALSE(rig.state.getUpdateAvailable());
}

TEST_F(UpdateCommands, TheBetaChannelIsAskedOnceTheServerSaysSo) {
    // Once the status names the beta channel, version checks carry "?channel=beta".
    rig.apply({{"IsActive", true}, {"UpdateChannel", "beta"}});
    rig.server->setVersionReply("beta", {{"version", "1.12.0"},
                                         {"downloadUrl", "/downloads/Tessaron-1.12.0.deb"},
                                         {"sha256", sha256Hex(package)}});
    EXPECT_EQ(checkUpdate(), (VersionCheckResult{true, "1.11.16", "1.12.0", std::nullopt}));
    EXPECT_EQ(rig.server->requestsTo("/api/version/macos").at(0).target, "/api/version/macos?channel=beta");
    EXPECT_TRUE(installed());
}

TEST_F(UpdateCommands, SyncStatusChecksAndInstallsToo) {
    offer("1.12.0");
    // A status sync also runs the update check, and its reply already reports the update.
    const PipeResponse reply = rig.dispatch(command(CommandType::syncStatus));
    ASSERT_TRUE(reply.success);
    EXPECT_TRUE(TunnelStatus::fromJson(*reply.dataJson).updateAvailable);
    EXPECT_TRUE(installed());
}

TEST_F(UpdateCommands, AForcedUpdateInstalls) {
    offer("1.12.0");
    LogCapture logs;
    // A status reply with ForceUpdate starts the install without any check command.
    rig.apply({{"IsActive", true}, {"ForceUpdate", true}});
    EXPECT_TRUE(installed());
    EXPECT_TRUE(logs.contains("Update available: 1.11.16 \u2192 1.12.0 \u2014 downloading"));
}

TEST_F(UpdateCommands, TheHourlyCheckInstalls) {
    offer("1.12.0");
    // Waits for three pending loop pauses, then moves the manual clock one minute, which ends
    // every pause due by then and lets the update check run.
    rig.core.startLoops();
    ASSERT_TRUE(rig.waiter.waitForPauses(3));
    rig.waiter.advance(60s);
    EXPECT_TRUE(installed());
    EXPECT_TRUE(rig.state.getUpdateAvailable());
    // One minute on the manual clock, in whole seconds.
    const std::string script = "run-update-" + std::to_string(1740816930 + 60) + ".sh";
    EXPECT_EQ(rig.jobs.calls().at(0).args.back(), rig.dir.file("updates/" + script));
    // The loops are stopped before the rig and its parts go.
    rig.core.stopLoops();
}

} // namespace
} // namespace tessaron
