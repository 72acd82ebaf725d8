/*
 * Checks that makePopupViewModel turns an AppSnapshot plus a "now" time into every part of the
 * popup. Status and two-factor slots are chosen by precedence, and the profile list is merged from
 * available, deletable and connected-tunnel data. The tests also cover the optional rows, each
 * row's vertical inset, the header dot and the footer. Every call passes the same fixed tenOClock,
 * so rows that depend on session expiry come out the same on each run. The snapshot() helper
 * starts with registration active, so each test changes only the field it checks.
 */
#include "app/core/PopupViewModel.h"

#include <gtest/gtest.h>

using namespace tessaron;
using namespace std::chrono;

namespace {

// Passed as the current time to every makePopupViewModel call; the expiry strings in the cases are
// judged against it.
const system_clock::time_point tenOClock = system_clock::time_point(seconds(1767261600)); // 2026-01-01T10:00:00Z

// Registration starts active so the status slot stays empty unless a case changes reachability or
// registration.
AppSnapshot snapshot(bool reachable = true) {
    AppSnapshot s;
    s.daemonReachable = reachable;
    s.status.registrationIsActive = true;
    return s;
}

// An absent row maps to "", which lets table cases expect "" for "no row".
std::string title(const std::optional<PopupRow>& row) { return row ? row->title.text : ""; }

// An unreachable daemon outranks registration state in all three cases. With the daemon reachable,
// both false and unknown registration show "Register Client", and only active registration leaves
// the slot empty.
TEST(PopupViewModel, StatusSlotPrecedence) {
    struct Case {
        bool reachable;
        std::optional<bool> active;
        std::string row;
    } cases[] = {
        {false, true, "The Tessaron service isn't running."},
        {false, false, "The Tessaron service isn't running."},
        {false, std::nullopt, "The Tessaron service isn't running."},
        {true, false, "Register Client"},
        {true, std::nullopt, "Register Client"},
        {true, true, ""},
    };
    for (const auto& c : cases) {
        AppSnapshot s = snapshot(c.reachable);
        s.status.registrationIsActive = c.active;
        EXPECT_EQ(title(makePopupViewModel(s, tenOClock).statusRow), c.row) << c.reachable;
    }
    AppSnapshot s = snapshot();
    s.status.registrationIsActive = std::nullopt;
    // Unknown registration gives a clickable row that triggers registerClient, while the
    // service-down row below has no action.
    const auto row = *makePopupViewModel(s, tenOClock).statusRow;
    EXPECT_EQ(row.action, PopupAction::registerClient);
    EXPECT_EQ(symbolName(*row.symbol), "person.badge.key");
    const auto service = *makePopupViewModel(snapshot(false), tenOClock).statusRow;
    EXPECT_EQ(service.action, PopupAction::none);
    EXPECT_EQ(symbolName(*service.symbol), "exclamationmark.triangle");
}

// An open enrolment beats a pending approval. A required factor with an approve number asks for
// that number; without one it offers Unlock. With nothing required, an expiry an hour after
// tenOClock shows the session row. An expiry only half a second away, an unparsable expiry or no
// expiry all leave the slot empty.
TEST(PopupViewModel, TwoFactorSlotPrecedence) {
    struct Case {
        bool enrolment, required;
        std::optional<int64_t> number;
        std::optional<std::string> expires;
        std::string row;
    } cases[] = {
        {true, true, 7, "2026-01-01T11:00:00Z", "Two-factor setup required — scan the QR in the dialog."},
        {false, true, 7, "2026-01-01T11:00:00Z", "Approve 7 on your phone"},
        {false, true, std::nullopt, std::nullopt, "Unlock VPN"},
        {false, false, std::nullopt, "2026-01-01T11:00:00Z", "MFA session active"},
        {false, false, std::nullopt, "2026-01-01T10:00:00.500Z", ""},
        {false, false, std::nullopt, "garbled", ""},
        {false, false, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        AppSnapshot s = snapshot();
        s.status.mfaEnrollmentOpen = c.enrolment;
        s.status.mfaRequired = c.required;
        s.status.mfaApproveNumber = c.number;
        s.status.mfaSessionExpiresAt = c.expires;
        EXPECT_EQ(title(makePopupViewModel(s, tenOClock).mfaRow), c.row) << c.row;
    }
}

TEST(PopupViewModel, UnlockAndSessionRows) {
    AppSnapshot s = snapshot();
    s.status.mfaRequired = true;
    auto model = makePopupViewModel(s, tenOClock);
    EXPECT_EQ(model.mfaRow->action, PopupAction::unlockMfa);
    EXPECT_EQ(model.mfaRow->title.colour, palette::amber);
    // A required factor with no authorize URL still yields the unlock row, but unlockUrl stays
    // empty.
    EXPECT_FALSE(model.unlockUrl); // the click does nothing
    s.status.mfaAuthorizeUrl = "https://vpn.example.com/mfa/approve";
    // Once the status carries an authorize URL, it is passed through unchanged as unlockUrl.
    EXPECT_EQ(makePopupViewModel(s, tenOClock).unlockUrl, "https://vpn.example.com/mfa/approve");

    s.status.mfaRequired = false;
    // The "+00:00" offset form is accepted as well as "Z".
    s.status.mfaSessionExpiresAt = "2026-01-01T12:05:00+00:00";
    model = makePopupViewModel(s, tenOClock);
    // unlockUrl is empty again when nothing is required, even though mfaAuthorizeUrl is still set.
    EXPECT_FALSE(model.unlockUrl);
    ASSERT_TRUE(model.mfaRow->trailing);
    // The expiry is 12:05 and now is 10:00, which leaves 125 minutes, rendered as "2h 5m".
    EXPECT_EQ(model.mfaRow->trailing->text, "expires in 2h 5m");
    EXPECT_EQ(model.mfaRow->symbolColour, palette::openLockGreen);
}

// Rows follow the order of availableProfiles. A profile is connected when any tunnel has its name,
// and its verified flag comes from the first such tunnel. Tunnels whose names are not listed, such
// as "elsewhere", are dropped. A profile is deletable only if it appears in deletableProfiles.
TEST(PopupViewModel, ProfileList) {
    AppSnapshot s = snapshot();
    s.status.availableProfiles = {"home", "work", "lab"};
    s.status.deletableProfiles = {"work"};
    s.status.connectedTunnels = {{"work", false, std::nullopt, std::nullopt},
                                 {"work", true, std::nullopt, std::nullopt},
                                 {"home", true, std::nullopt, std::nullopt},
                                 {"elsewhere", true, std::nullopt, std::nullopt}};
    const auto model = makePopupViewModel(s, tenOClock);
    EXPECT_EQ(model.profiles, (std::vector<ProfileRowInput>{
                                  {"home", true, true, false},
                                  {"work", true, false, true}, // the first entry of the name decides
                                  {"lab", false, false, false},
                              }));
    // The hint appears only when the profile list is empty.
    EXPECT_FALSE(model.emptyListHint);
}

TEST(PopupViewModel, EmptyListHintOnlyWhileTheDaemonAnswers) {
    const auto reachable = makePopupViewModel(snapshot(true), tenOClock);
    // The default snapshot has no profiles and a reachable daemon, so the hint appears.
    EXPECT_EQ(title(reachable.emptyListHint), "No VPN profiles yet. Upload a .conf to get started.");
    EXPECT_EQ(symbolName(*reachable.emptyListHint->symbol), "tray");
    const auto unreachable = makePopupViewModel(snapshot(false), tenOClock);
    EXPECT_FALSE(unreachable.emptyListHint);
    // With the daemon unreachable, both the profile list and the hint stay empty.
    EXPECT_TRUE(unreachable.profiles.empty());
}

TEST(PopupViewModel, OptionalRows) {
    AppSnapshot s = snapshot();
    s.status.connectedTunnels = {{"a", true, std::nullopt, std::nullopt}};
    auto model = makePopupViewModel(s, tenOClock);
    // A single connected tunnel is not enough for "Disconnect all".
    EXPECT_FALSE(model.disconnectAllRow);
    EXPECT_FALSE(model.updateRow);
    EXPECT_FALSE(model.errorLine);
    EXPECT_FALSE(model.alert);

    // A second tunnel, even one whose flag is false, brings up "Disconnect all".
    s.status.connectedTunnels.push_back({"b", false, std::nullopt, std::nullopt});
    s.status.updateAvailable = true;
    s.lastError = "Profile 'x' not found.";
    s.lanConflictMessage = "Overlaps your local network.";
    model = makePopupViewModel(s, tenOClock);
    EXPECT_EQ(title(model.disconnectAllRow), "Disconnect all");
    EXPECT_EQ(model.disconnectAllRow->action, PopupAction::disconnectAll);
    // White at 0.85 alpha.
    EXPECT_EQ(model.disconnectAllRow->title.colour, (Colour{1, 1, 1, 0.85}));
    EXPECT_EQ(title(model.updateRow), "Update available — installing…");
    EXPECT_TRUE(model.updateRow->spinner);
    // lastError becomes an orange caption line, and lanConflictMessage becomes a modal alert with
    // a fixed title and an OK button.
    EXPECT_EQ(model.errorLine, (StyledText{"Profile 'x' not found.", TextStyle::caption, palette::systemOrange}));
    ASSERT_TRUE(model.alert);
    EXPECT_EQ(model.alert->title, "Network conflict — can't connect");
    EXPECT_EQ(model.alert->message, "Overlaps your local network.");
    EXPECT_EQ(model.alert->button, "OK");
}

TEST(PopupViewModel, RowInsets) {
    AppSnapshot down = snapshot(false);
    AppSnapshot unregistered = snapshot();
    unregistered.status.registrationIsActive = false;
    AppSnapshot enrolment = snapshot();
    enrolment.status.mfaEnrollmentOpen = true;
    AppSnapshot unlock = snapshot();
    unlock.status.mfaRequired = true;
    AppSnapshot session = snapshot();
    session.status.mfaSessionExpiresAt = "2026-01-01T11:00:00Z";
    AppSnapshot busy = snapshot();
    busy.status.connectedTunnels = {{"a", true, std::nullopt, std::nullopt}, {"b", true, std::nullopt, std::nullopt}};
    busy.status.updateAvailable = true;

    // The inset is 9 for the status, enrolment, unlock and empty-list rows, 8 for "Disconnect
    // all", and 7 for the session and update rows. Each case builds a whole model and keeps only
    // the row under test.
    struct Case {
        const char* row;
        std::optional<PopupRow> model;
        int inset;
    } cases[] = {
        {"service", makePopupViewModel(down, tenOClock).statusRow, 9},
        {"register", makePopupViewModel(unregistered, tenOClock).statusRow, 9},
        {"enrolment", makePopupViewModel(enrolment, tenOClock).mfaRow, 9},
        {"unlock", makePopupViewModel(unlock, tenOClock).mfaRow, 9},
        {"session", makePopupViewModel(session, tenOClock).mfaRow, 7},
        {"empty list", makePopupViewModel(snapshot(), tenOClock).emptyListHint, 9},
        {"disconnect all", makePopupViewModel(busy, tenOClock).disconnectAllRow, 8},
        {"update", makePopupViewModel(busy, tenOClock).updateRow, 7},
    };
    for (const auto& c : cases) {
        // ASSERT stops the loop at the first absent row, so the inset is never read through an
        // empty optional.
        ASSERT_TRUE(c.model) << c.row;
        EXPECT_EQ(c.model->verticalInset, c.inset) << c.row;
    }
}

TEST(PopupViewModel, HeaderDotAndFooter) {
    // backendReachable is tri-state: unknown gives grey with "Checking…", true gives green and
    // false gives red, each with its own tooltip.
    struct Case {
        std::optional<bool> reachable;
        Colour dot;
        std::string tooltip;
    } cases[] = {
        {std::nullopt, palette::systemGrey, "Checking backend…"},
        {true, Colour{0, 0.78, 0.45}, "Backend reachable"},
        {false, Colour{0.9, 0.3, 0.3}, "Backend unreachable"},
    };
    for (const auto& c : cases) {
        AppSnapshot s = snapshot();
        s.status.backendReachable = c.reachable;
        const auto model = makePopupViewModel(s, tenOClock);
        EXPECT_EQ(model.header.dot, c.dot);
        EXPECT_EQ(model.header.dotTooltip, c.tooltip);
    }
    const auto model = makePopupViewModel(snapshot(), tenOClock);
    EXPECT_EQ(model.header.title.text, "Tessaron");
    // The footer holds exactly two leading buttons, Upload and About, in that order, followed by a
    // separate Quit button and the version label.
    ASSERT_EQ(model.footerLeading.size(), 2u);
    EXPECT_EQ(model.footerLeading[0].title, "Upload…");
    EXPECT_EQ(symbolName(model.footerLeading[0].symbol), "square.and.arrow.up");
    EXPECT_EQ(model.footerLeading[1].title, "About");
    EXPECT_EQ(symbolName(model.footerLeading[1].symbol), "info.circle");
    EXPECT_EQ(model.quit.title, "Quit");
    EXPECT_EQ(symbolName(model.quit.symbol), "power");
    EXPECT_EQ(model.version.text, "v1.11.16");
    EXPECT_EQ(model.version.colour, palette::secondaryLabel);
}

} // namespace
