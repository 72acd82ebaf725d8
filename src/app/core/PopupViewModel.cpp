/*
 * Turns a snapshot of the app state into the popup's content. That content is a reachability dot,
 * an optional status row, an optional two-factor row, one row input per profile, optional
 * disconnect-all, update and error rows, fixed footer buttons, and an alert for a LAN conflict
 * message. It reads only its inputs, and the current time is passed in so the session countdown is
 * computed against a given moment.
 */
#include "app/core/PopupViewModel.h"

#include "app/core/AppVersion.h"
#include "app/core/SessionRemaining.h"

#include <algorithm>

namespace tessaron {

namespace {

// A row with no action: its symbol and caption text are both in the secondary label colour.
PopupRow infoRow(std::string text, Symbol symbol) {
    PopupRow row;
    row.symbol = symbol;
    row.symbolColour = palette::secondaryLabel;
    row.title = StyledText{std::move(text), TextStyle::caption, palette::secondaryLabel};
    return row;
}

// A clickable row whose symbol and body text share one colour. The inset defaults to 9, and the
// disconnect-all row passes 8.
PopupRow actionRow(std::string title, Symbol symbol, Colour colour, PopupAction action, int verticalInset = 9) {
    PopupRow row;
    row.verticalInset = verticalInset;
    row.symbol = symbol;
    row.symbolColour = colour;
    row.title = StyledText{std::move(title), TextStyle::body, colour};
    row.action = action;
    return row;
}

// Picks at most one two-factor row by priority: an open enrolment beats a required unlock, which
// beats an active session. With none of these there is no row.
std::optional<PopupRow> mfaRow(const TunnelStatus& status, std::chrono::system_clock::time_point now) {
    if (status.mfaEnrollmentOpen)
        return infoRow("Two-factor setup required — scan the QR in the dialog.", Symbol::qrcode);
    if (status.mfaRequired) {
        // With a number to match, for example 42, the title reads "Approve 42 on your phone";
        // without one it reads "Unlock VPN".
        const std::string title = status.mfaApproveNumber
                                      ? "Approve " + std::to_string(*status.mfaApproveNumber) + " on your phone"
                                      : "Unlock VPN";
        return actionRow(title, Symbol::lockShield, palette::amber, PopupAction::unlockMfa);
    }
    // The session row appears only when sessionRemainingText gives a text for the expiry and now,
    // and it shows that text trailing.
    if (auto remaining = sessionRemainingText(status.mfaSessionExpiresAt, now)) {
        PopupRow row;
        row.symbol = Symbol::lockOpenFill;
        row.symbolColour = palette::openLockGreen;
        row.title = StyledText{"MFA session active", TextStyle::caption, palette::secondaryLabel};
        row.trailing = StyledText{*remaining, TextStyle::caption2, palette::secondaryLabel};
        row.verticalInset = 7;
        return row;
    }
    return std::nullopt;
}

} // namespace

PopupViewModel makePopupViewModel(const AppSnapshot& state, std::chrono::system_clock::time_point now) {
    const TunnelStatus& status = state.status;
    PopupViewModel model;

    const Reachability backend = reachability(status.backendReachable);
    model.header.dot = backend.dot;
    model.header.dotTooltip = backend.text;

    // A silent daemon takes precedence over registration. Any registration value other than true
    // offers Register Client.
    if (!state.daemonReachable)
        model.statusRow = infoRow("The Tessaron service isn't running.", Symbol::exclamationTriangle);
    else if (status.registrationIsActive != true)
        model.statusRow =
            actionRow("Register Client", Symbol::personBadgeKey, palette::white, PopupAction::registerClient);

    model.mfaRow = mfaRow(status, now);
    // The authorize URL is passed on only when the chosen row is the unlock action, not for the
    // enrolment or session rows.
    if (model.mfaRow && model.mfaRow->action == PopupAction::unlockMfa) model.unlockUrl = status.mfaAuthorizeUrl;

    // With no profiles, the upload hint shows only while the daemon answers; otherwise the
    // service-not-running row stands alone.
    if (status.availableProfiles.empty()) {
        if (state.daemonReachable)
            model.emptyListHint = infoRow("No VPN profiles yet. Upload a .conf to get started.", Symbol::tray);
    } else {
        const auto& tunnels = status.connectedTunnels;
        // Each profile becomes one row input, in list order. For example, with tunnels [a
        // unverified, a verified], profile a counts as connected but not verified.
        for (const auto& name : status.availableProfiles) {
            // The first entry of a name decides whether it counts as verified.
            const auto first = std::find_if(tunnels.begin(), tunnels.end(),
                                            [&](const ConnectedTunnelInfo& t) { return t.name == name; });
            const bool deletable = std::find(status.deletableProfiles.begin(), status.deletableProfiles.end(),
                                             name) != status.deletableProfiles.end();
            model.profiles.push_back(
                ProfileRowInput{name, first != tunnels.end(), first != tunnels.end() && first->isVerified, deletable});
        }
    }

    // The disconnect-all row needs at least two connected tunnels.
    if (status.connectedTunnels.size() >= 2)
        model.disconnectAllRow =
            actionRow("Disconnect all", Symbol::boltSlash, palette::actionWhite, PopupAction::disconnectAll, 8);

    // An available update shows a spinner row that carries no action.
    if (status.updateAvailable) {
        PopupRow row;
        row.spinner = true;
        row.verticalInset = 7;
        row.title = StyledText{"Update available — installing…", TextStyle::caption, palette::secondaryLabel};
        model.updateRow = row;
    }

    if (state.lastError) model.errorLine = StyledText{*state.lastError, TextStyle::caption, palette::systemOrange};

    model.footerLeading = {
        PopupFooterButton{"Upload…", Symbol::squareAndArrowUp, PopupAction::uploadConfig},
        PopupFooterButton{"About", Symbol::infoCircle, PopupAction::about},
    };
    // The secondary colour itself: any dimmer and it falls under 4.5:1 on the panel.
    model.version = StyledText{"v" + std::string(appVersion), TextStyle::caption2, palette::secondaryLabel};
    model.quit = PopupFooterButton{"Quit", Symbol::power, PopupAction::quit};

    // The alert repeats the conflict message for as long as the snapshot holds it.
    if (state.lanConflictMessage) {
        PopupAlert alert;
        alert.message = *state.lanConflictMessage;
        model.alert = alert;
    }
    return model;
}

} // namespace tessaron
