/*
 * Builds the two-factor enrolment window's content from the daemon's status, and decides when the
 * typed code may be sent. The Confirm button's enabled state and the send path both come from one
 * rule, so the button is enabled just when a code would be sent.
 */
#include "app/core/MfaEnrollModel.h"

#include "app/core/QRCode.h"
#include "ipc/UnicodeText.h"

namespace tessaron {

std::optional<std::string> MfaEnrollModel::submission(std::string_view code, bool submitting) {
    std::string candidate(trimSpaces(code));
    // Trimming comes before counting, so "  123456 " becomes "123456", six characters, and passes
    // unless a confirmation is in flight.
    if (characterCount(candidate) < minimumCodeLength || submitting) return std::nullopt;
    return candidate;
}

MfaEnrollModel makeMfaEnrollModel(const TunnelStatus& status, std::string_view code, bool submitting,
                                  const std::optional<std::string>& error) {
    MfaEnrollModel model;
    model.enrollmentUri = status.mfaEnrollmentUri;
    if (status.mfaEnrollmentUri) model.manualKey = QRCode::secret(*status.mfaEnrollmentUri);
    if (error) model.error = StyledText{*error, TextStyle::caption, palette::systemRed};
    model.confirmTitle = submitting ? "Verifying…" : "Confirm";
    model.confirmEnabled = MfaEnrollModel::submission(code, submitting).has_value();
    return model;
}

} // namespace tessaron
