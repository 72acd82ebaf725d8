/*
 * Checks two things. QRCode::secret pulls the secret out of an otpauth URI's query string.
 * MfaEnrollModel decides what code is sent and what the enrolment dialog shows, based on the typed
 * code, the submitting flag, the tunnel status and an optional error. Each case runs from a table,
 * and the URI or code is streamed into the failure message so a failing row names itself.
 */
#include "app/core/MfaEnrollModel.h"
#include "app/core/QRCode.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Only the exact lowercase key "secret" matches, after its own percent escapes are decoded, so
// "secr%65t" counts while "Secret", "SECRET" and "secrets" do not. The first match wins. A key
// with no "=" gives no secret, but "secret=" gives an empty one. "+" stays literal while "%20"
// becomes a space. A "#" ends the query, so keys after it are ignored, and a "#" before the "?"
// leaves no query at all. A malformed escape, the escape "%FF" or a space in the path all give no
// secret.
TEST(QRCode, SecretForManualEntry) {
    struct Case {
        const char* uri;
        std::optional<std::string> secret;
    } cases[] = {
        {"otpauth://totp/Tessaron:alice?secret=JBFHX9CSUMMI2IFV&issuer=Tessaron", "JBFHX9CSUMMI2IFV"},
        {"otpauth://totp/x?issuer=T&secret=AB%20CD", "AB CD"},
        {"otpauth://totp/x?secret=FIRST&secret=SECOND", "FIRST"},
        {"otpauth://totp/x?Secret=ABC", std::nullopt},
        {"otpauth://totp/x?secrets=ABC&SECRET=D", std::nullopt},
        {"otpauth://totp/x?secret", std::nullopt},
        {"otpauth://totp/x?secret=", ""},
        {"otpauth://totp/x?secret=A+B", "A+B"},
        {"otpauth://totp/x?secr%65t=ABC", "ABC"},
        {"otpauth://totp/x?issuer=T#secret=ABC", std::nullopt},
        {"otpauth://totp/x#top?secret=ABC", std::nullopt},
        {"otpauth://totp/x?secret=ABC#top?secret=DEF", "ABC"},
        {"otpauth://totp/x", std::nullopt},
        {"otpauth://totp/x?", std::nullopt},
        {"otpauth://totp/x y?secret=ABC", std::nullopt},
        {"otpauth://totp/x?secret=%zz", std::nullopt},
        {"otpauth://totp/x?secret=%FF", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(QRCode::secret(c.uri), c.secret) << c.uri;
}

// After leading and trailing spaces and tabs are trimmed, including Unicode no-break and em
// spaces, the code must be at least six characters; letters and inner spaces are kept. Line breaks
// are not trimmed: "\n12345" is six characters and is sent as typed. Five "e" plus
// combining-accent pairs are ten code points but count as five, so they are refused. Nothing is
// sent while submitting.
TEST(MfaEnrollModel, ConfirmEnablementAndWhatIsSent) {
    struct Case {
        const char* code;
        bool submitting;
        std::optional<std::string> sent;
    } cases[] = {
        {"12345", false, std::nullopt},
        {"123456", false, "123456"},
        {"  123456\t", false, "123456"},
        {"\xC2\xA0" "123456" "\xE2\x80\x83", false, "123456"}, // no-break and em spaces
        {"abcdef", false, "abcdef"},
        {"1234567890", false, "1234567890"},
        {"12 345", false, "12 345"},
        {"   12345   ", false, std::nullopt},
        {"\n12345", false, "\n12345"}, // line breaks are kept and counted
        {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", false, std::nullopt}, // five characters
        {"123456", true, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MfaEnrollModel::submission(c.code, c.submitting), c.sent) << c.code;
        // The confirm button is enabled exactly when submission would send something. The status
        // here is empty, so only the code and the submitting flag matter.
        EXPECT_EQ(makeMfaEnrollModel({}, c.code, c.submitting, std::nullopt).confirmEnabled, c.sent.has_value())
            << c.code;
    }
}

TEST(MfaEnrollModel, ContentFollowsTheStatus) {
    TunnelStatus status;
    // A default status has no enrolment URI, so the model shows only the waiting hint and neither
    // a QR URI nor a manual key.
    auto waiting = makeMfaEnrollModel(status, "", false, std::nullopt);
    EXPECT_FALSE(waiting.enrollmentUri);
    EXPECT_FALSE(waiting.manualKey);
    EXPECT_EQ(waiting.waitingHint.text, "Waiting for the enrollment code from the server…");
    EXPECT_EQ(waiting.confirmTitle, "Confirm");
    EXPECT_FALSE(waiting.error);

    status.mfaEnrollmentUri = "otpauth://totp/Tessaron:alice?secret=JBFHX9CSUMMI2IFV";
    // A six-digit code that would otherwise be sendable, passed with submitting set to true and an
    // error message.
    auto ready = makeMfaEnrollModel(status, "123456", true, std::string("That code was not accepted. Please try again."));
    EXPECT_EQ(ready.enrollmentUri, status.mfaEnrollmentUri);
    // The manual key is the secret parsed from the status URI, the same way QRCode::secret reads
    // it.
    EXPECT_EQ(ready.manualKey, "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(ready.confirmTitle, "Verifying…");
    // Submitting both relabels the button and disables it, even though "123456" alone would pass.
    EXPECT_FALSE(ready.confirmEnabled);
    ASSERT_TRUE(ready.error);
    EXPECT_EQ(ready.error->text, "That code was not accepted. Please try again.");
    // A supplied error message is shown in the system red.
    EXPECT_EQ(ready.error->colour, palette::systemRed);
}

} // namespace
