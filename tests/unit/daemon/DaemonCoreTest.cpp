/*
 * Checks how the daemon core dispatches commands through test::CoreRig, with no server address
 * set. One table sends each command type, each on a fresh rig, and compares the success flag, the
 * error text and whether data comes back. Every command must also set the app-running flag. A
 * second test reads a status reply back as a TunnelStatus and compares it with the core's own
 * snapshot. A third sends status from several threads at once and counts the replies.
 */
#include "daemon/DaemonCore.h"

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "ipc/ServerAddressExample.h"

namespace tessaron {
namespace {

using test::command;

TEST(DaemonCore, EveryCommandMarksTheAppSeenAndGetsItsReply) {
    // Shared by the two code rows below that are not blank. They pass the blank check and reach
    // the acceptance step, so they get this text instead of the "required" one.
    const std::string refusedCode = "That code was not accepted. Please try again.";
    // carriesData defaults to false, so a row that gives only three values expects a reply with no
    // dataJson.
    struct Case {
        PipeCommand command;
        bool success;
        std::optional<std::string> error;
        bool carriesData = false;
    };
    // Builds a command of the given type and lets the lambda set fields before it goes into the
    // table. For example, autoConnectEnabled = false turns the setAutoConnect refusal into a
    // success.
    auto with = [](CommandType type, auto set) {
        PipeCommand c = command(type);
        set(c);
        return c;
    };
    // Tab, no-break space, ideographic space, ordinary space and thin space all count as blanks,
    // so a code made only of them gets the same refusal as an empty one.
    const Case cases[] = {
        // The registration is not active, by an answer of just now.
        {command(CommandType::connect), false, "Not authorized — activate key <id> in the admin panel."},
        {command(CommandType::disconnect), false, "No tunnel is currently active."},
        {command(CommandType::status), true, std::nullopt, true},
        {command(CommandType::uploadConfig), false, "Config content is required."},
        {command(CommandType::getConfigInfo), true, std::nullopt, true},
        {command(CommandType::checkUpdate), true, std::nullopt, true},
        {command(CommandType::registerClient), true, std::nullopt, true},
        {command(CommandType::syncStatus), true, std::nullopt, true},
        {command(CommandType::setAutoConnect), false, "AutoConnectEnabled must be specified."},
        {with(CommandType::setAutoConnect, [](PipeCommand& c) { c.autoConnectEnabled = false; }), true, std::nullopt},
        {command(CommandType::deleteProfile), false, "Invalid profile name."},
        {command(CommandType::notifyOffline), true, std::nullopt},
        {command(CommandType::mfaEnrollConfirm), false, "A TOTP code is required."},
        {with(CommandType::mfaEnrollConfirm, [](PipeCommand& c) { c.mfaCode = "   "; }), false,
         "A TOTP code is required."},
        {with(CommandType::mfaEnrollConfirm, [](PipeCommand& c) { c.mfaCode = "\t\u00a0\u3000 \u2009"; }), false,
         "A TOTP code is required."},
        // Without a server address no code can be accepted.
        {with(CommandType::mfaEnrollConfirm, [](PipeCommand& c) { c.mfaCode = " 123456 "; }), false, refusedCode},
        // Line breaks are not blanks: such a code goes on to the server.
        {with(CommandType::mfaEnrollConfirm, [](PipeCommand& c) { c.mfaCode = "\n"; }), false, refusedCode},
        {command(CommandType::sendLogs), true, std::nullopt},
        // The rig's requester is no administrator.
        {command(CommandType::setBackendUrl), false, "Only an administrator can change the server address."},
    };
    for (const auto& c : cases) {
        // A fresh rig for each row keeps one command's effects out of the next. The app-running
        // flag therefore starts false and can only become true through this dispatch.
        test::CoreRig rig(false);
        ASSERT_FALSE(rig.state.isAppRunning());
        const PipeResponse reply = rig.dispatch(c.command);
        const std::string name(commandName(c.command.command));
        EXPECT_TRUE(rig.state.isAppRunning()) << name;
        EXPECT_EQ(reply.success, c.success) << name;
        std::optional<std::string> expected = c.error;
        // The connect error names this rig's client. The "<id>" placeholder, four characters long,
        // is swapped for clientId().upperText() before comparing.
        if (expected && expected->find("<id>") != std::string::npos)
            expected->replace(expected->find("<id>"), 4, rig.state.clientId().upperText());
        EXPECT_EQ(reply.error, expected) << name;
        EXPECT_FALSE(reply.isLanConflict) << name;
        // Only the five rows marked true (status, getConfigInfo, checkUpdate, registerClient,
        // syncStatus) may return dataJson; every other reply must have none.
        EXPECT_EQ(reply.dataJson.has_value(), c.carriesData) << name;
    }
}

TEST(DaemonCore, StatusCarriesTheSnapshotAndIgnoresAProfileName) {
    test::CoreRig rig(false);
    // Registration is active and corp is up for bob, while the request below comes from alice and
    // names another profile.
    rig.state.updateRegistration(true);
    rig.state.setConnected("corp", "bob");
    rig.state.setVerified("corp", false);

    PipeCommand c = command(CommandType::status);
    c.profileName = "other";
    const PipeResponse reply = rig.dispatch(c, "alice");
    ASSERT_TRUE(reply.success);
    const TunnelStatus status = TunnelStatus::fromJson(*reply.dataJson);
    EXPECT_TRUE(status.isConnected);
    EXPECT_TRUE(status.isVerified);
    EXPECT_EQ(status.tunnelName, "corp");
    EXPECT_EQ(status.connectedUser, "bob") << "every user sees every tunnel";
    EXPECT_EQ(status.registrationIsActive, std::optional<bool>(true));
    // The dispatched reply must equal what buildTunnelStatus("alice") gives when run directly, so
    // dispatch adds nothing to the snapshot.
    EXPECT_EQ(status, rig.run(rig.core.buildTunnelStatus("alice")));
}

TEST(DaemonCore, RequestsFromManyThreadsAreAllAnswered) {
    test::CoreRig rig(false);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // 8 threads each send 50 status commands, so ok reaches 400 only if none fails or goes
    // unanswered.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (rig.dispatch(command(CommandType::status)).success) ++ok;
        });
    }
    // All threads are joined before ok is read, so no increment is missed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 400);
}

} // namespace
} // namespace tessaron
