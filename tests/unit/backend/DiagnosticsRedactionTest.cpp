// Secrets masked in the diagnostics text: the API key, the keys of profile
// lines, anything shaped like a WireGuard key, and what follows a secret-like
// word, each rule seeing the result of the ones before it.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "backend/Diagnostics.h"
#include "backend/Redaction.h"

namespace tessaron {
namespace {

const std::string kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPublic = "LOXvqAKAughxF+bnjU3Khqt33U0wfxQxSZ2vvRgkdeE=";
const std::string kPreshared = "bzUN3vs4TbtMMKUBHQtzLSzvOvM91eca/hmmCbGKJZQ=";
const std::string kPlus = "+D9KvhKU49q+XXjKEOtTEDNZWUL4TeCfoM2i10JOE7E=";
const std::string kSlash = "/69SLFhva5n5YYtZJ4tleYOD4TBdedhVKYrn7QJvllc=";

struct Case {
    const char* name;
    std::optional<std::string> apiKey;
    std::string input;
    std::string expected;
};

TEST(DiagnosticsRedaction, EveryRuleInItsOrder) {
    const Case cases[] = {
        // The API key in effect, as plain text and with its letter case.
        {"api key everywhere", "k3y-Abc", "key k3y-Abc, twice k3y-Abck3y-Abc, other case K3Y-ABC",
         "key [REDACTED-APIKEY], twice [REDACTED-APIKEY][REDACTED-APIKEY], other case K3Y-ABC"},
        {"no api key", std::nullopt, "key k3y-Abc", "key k3y-Abc"},
        {"empty api key", "", "key k3y-Abc", "key k3y-Abc"},
        {"api key header line", "k3y-Abc", "X-Api-Key: k3y-Abc", "X-Api-Key=[REDACTED]"},
        {"api key holding a pattern", "(a+)$1", "see (a+)$1 here", "see [REDACTED-APIKEY] here"},

        // Profile lines keep the key name.
        {"private key line", std::nullopt, "PrivateKey = " + kPrivate, "PrivateKey = [REDACTED]"},
        {"preshared key, blanks, lower case", std::nullopt, "   presharedkey=secret-value",
         "   presharedkey = [REDACTED]"},
        {"blank lines before a key line", std::nullopt, "\n \r\n\t\n  PrivateKey = abc\nnext",
         "\n \r\n\t\n  PrivateKey = [REDACTED]\nnext"},
        {"line ends of every kind before the key name", std::nullopt,
         "a\x0b PresharedKey = b\fPrivateKey = c\u2028 PrivateKey = d\u0085PrivateKey = e",
         "a\x0b PresharedKey = [REDACTED]\fPrivateKey = [REDACTED]\u2028 PrivateKey = [REDACTED]\u0085PrivateKey = [REDACTED]"},
        {"key line with CR LF", std::nullopt, "PrivateKey = abc\r\nAddress = 10.0.0.2/32",
         "PrivateKey = [REDACTED]\r\nAddress = 10.0.0.2/32"},
        {"profile text", std::nullopt,
         "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.0.0.2/32\nDNS = 10.0.0.1\n\n[Peer]\nPublicKey = " +
             kPublic + "\nPresharedKey = " + kPreshared + "\nEndpoint = vpn.example.com:51820\n",
         "[Interface]\nPrivateKey = [REDACTED]\nAddress = 10.0.0.2/32\nDNS = 10.0.0.1\n\n[Peer]\n"
         "PublicKey = [REDACTED-KEY]\nPresharedKey = [REDACTED]\nEndpoint = vpn.example.com:51820\n"},

        // Anything of a WireGuard key's form, the "=" included.
        {"key as a word", std::nullopt, "peer " + kPublic + " seen", "peer [REDACTED-KEY] seen"},
        {"key beginning with +", std::nullopt, "peer " + kPlus + " seen", "peer [REDACTED-KEY] seen"},
        {"key beginning with /", std::nullopt, "PublicKey = " + kSlash, "PublicKey = [REDACTED-KEY]"},
        {"key beginning with + at the start", std::nullopt, kPlus, "[REDACTED-KEY]"},
        {"key beginning with / in brackets", std::nullopt, "(" + kSlash + ")", "([REDACTED-KEY])"},
        {"key beginning with + after =", std::nullopt, "pub=" + kPlus, "pub=[REDACTED-KEY]"},
        {"too short for a key", std::nullopt, "abc+def/ghi=", "abc+def/ghi="},

        // A key without its pad: 43 characters whose last one leaves the
        // low two bits zero, as 32 bytes always do.
        {"unpadded key as a word", std::nullopt, "peer " + kPublic.substr(0, 43) + " seen",
         "peer [REDACTED-KEY] seen"},
        {"unpadded key on a line of its own", std::nullopt, kPrivate.substr(0, 43) + "\nnext",
         "[REDACTED-KEY]\nnext"},
        {"unpadded key beginning with +", std::nullopt, "pub=" + kPlus.substr(0, 43), "pub=[REDACTED-KEY]"},
        {"unpadded key beginning with /", std::nullopt, "(" + kSlash.substr(0, 43) + ")", "([REDACTED-KEY])"},
        {"unpadded key in a UAPI line", std::nullopt, "public_key=" + kPublic.substr(0, 43),
         "public_key=[REDACTED-KEY]"},
        {"43 characters no key ends in", std::nullopt, kPublic.substr(0, 42) + "B", kPublic.substr(0, 42) + "B"},
        {"42 characters", std::nullopt, "x " + kPublic.substr(0, 42) + " y", "x " + kPublic.substr(0, 42) + " y"},
        {"44 characters without a pad", std::nullopt, kPublic.substr(0, 43) + "A", kPublic.substr(0, 43) + "A"},

        // A key written as 64 hexadecimal digits, as UAPI takes it.
        {"hex key in a UAPI line", std::nullopt,
         "private_key=e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\nlisten_port=0",
         "private_key=[REDACTED-KEY]\nlisten_port=0"},
        {"hex key in capitals as a word", std::nullopt,
         "key E84B5A6D2717C1003A13B431570353DBACA9146CF150C5F8575680FEBA52027A seen", "key [REDACTED-KEY] seen"},
        {"63 hex digits", std::nullopt, "h " + std::string(63, 'a') + " x", "h " + std::string(63, 'a') + " x"},
        {"65 hex digits", std::nullopt, "h " + std::string(65, 'a') + " x", "h " + std::string(65, 'a') + " x"},

        // The rest of the line after a secret-like word and ":" or "=".
        {"authorization bearer", std::nullopt, "Authorization: Bearer eyJhbGciOi.x.y",
         "Authorization=[REDACTED]"},
        {"x-api-key header", std::nullopt, "X-Api-Key: 0123-4567", "X-Api-Key=[REDACTED]"},
        {"bearer alone", std::nullopt, "bearer=abc", "bearer=[REDACTED]"},
        {"token to the end of the line only", std::nullopt, "token = abc; more\nnext line",
         "token=[REDACTED]\nnext line"},
        {"secret in capitals", std::nullopt, "SECRET : hidden", "SECRET=[REDACTED]"},
        {"apikey in json", std::nullopt, R"({"ApiKey":"k"})", R"({"ApiKey":"k"})"},
        {"apikey bare", std::nullopt, "apikey=k-9", "apikey=[REDACTED]"},
        {"word inside a longer word", std::nullopt, "mytoken=abc tokens=def", "mytoken=abc tokens=def"},
        {"totp uri", std::nullopt, "otpauth://totp/Tessaron:alice?secret=JBSWY3DPEHPK3PXP&issuer=Tessaron",
         "otpauth://totp/Tessaron:alice?secret=[REDACTED]"},
        {"totp uri in a log line", std::nullopt,
         "enrol \"otpauth://totp/x?issuer=T&Secret=GEZDGNBV\" done\nnext",
         "enrol \"otpauth://totp/x?issuer=T&Secret=[REDACTED]\nnext"},
        {"masked key then masked line", std::nullopt, "token: " + kPrivate, "token=[REDACTED]"},

        {"nothing secret, other scripts kept", std::nullopt, "Host: café ✓ Grüße", "Host: café ✓ Grüße"},
    };
    for (const auto& c : cases) EXPECT_EQ(Diagnostics::redact(c.input, c.apiKey), c.expected) << c.name;
}

// The key rules are applied only to lines that could hold a key; the result
// must be the one of applying every rule to the whole text. Texts are made
// of what decides a key's edges: its alphabet, "=", line ends, blanks, word
// characters around it, and a combining mark, which word boundaries skip.
TEST(DiagnosticsRedaction, KeyRulesLineByLineMaskAsOverTheWholeText) {
    std::vector<RedactionRule> wholeText = standardRedactionRules();
    for (RedactionRule& rule : wholeText) rule.keyShaped = false;
    const std::vector<std::string> pieces = {kPrivate, kPublic.substr(0, 43), kPlus, kSlash, std::string(64, 'a'),
                                             "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a",
                                             "\n", "\r\n", " ", "=", "+", "/", "_", "x", "9", "\u0301", "\u00e9",
                                             "PrivateKey = ", "token: ", "\n\n"};
    std::mt19937 random(20261216);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int n = static_cast<int>(random() % 12); n >= 0; --n) text += pieces[random() % pieces.size()];
        ASSERT_EQ(redactSecrets(text, std::nullopt), redactSecrets(text, std::nullopt, wholeText)) << text;
    }
}

} // namespace
} // namespace tessaron
