#pragma once
// The two-factor enrolment window's content and its Confirm rule.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/ViewStyle.h"
#include "ipc/IpcMessages.h"

namespace tessaron {

struct MfaEnrollModel {
    static constexpr size_t minimumCodeLength = 6;

    std::string windowTitle = "Two-factor setup";
    StyledText title{"Set up two-factor authentication", TextStyle::headline, palette::white};
    // What the QR code encodes; absent while the server has sent none.
    std::optional<std::string> enrollmentUri;
    // Shown with the QR code.
    StyledText scanHint{"Scan with your authenticator app, then enter the 6-digit code.", TextStyle::caption,
                        palette::secondaryLabel};
    StyledText manualKeyLabel{"Manual key:", TextStyle::caption, palette::secondaryLabel};
    std::optional<std::string> manualKey; // in caption monospaced, selectable
    // Shown in place of the QR code when there is no URI or no image came of it.
    StyledText waitingHint{"Waiting for the enrollment code from the server…", TextStyle::caption,
                           palette::secondaryLabel};
    std::string codePlaceholder = "6-digit code";
    std::optional<StyledText> error;
    std::string cancelTitle = "Cancel";
    std::string confirmTitle;
    bool confirmEnabled = false;

    // The code to send for what the field holds: trimmed of spaces and tabs,
    // at least six characters, and only while nothing is being confirmed.
    static std::optional<std::string> submission(std::string_view code, bool submitting);
};

MfaEnrollModel makeMfaEnrollModel(const TunnelStatus& status, std::string_view code, bool submitting,
                                  const std::optional<std::string>& error);

} // namespace tessaron
