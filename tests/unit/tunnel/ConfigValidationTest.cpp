/*
 * Tests how profile text is checked, how a file name becomes a profile name, how config errors are
 * worded, and how profile text is split into lines and trimmed. Each test walks a table of cases,
 * pairing an input with the result expected for it. On a mismatch, the input is streamed after the
 * assertion so the failing case is named.
 */
#include "tunnel/ConfigError.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileText.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Section and key names match regardless of case: "[peer]", "[PEER]" and "privatekey" all pass.
// Text after "#" is dropped before checking, so "[Tunnel] # [Interface]" is judged by "[Tunnel]"
// alone.
TEST(ConfigValidation, RefusalTable) {
    const std::string full =
        "[Interface]\nprivatekey = a\nADDRESS = 10.8.0.2/32\nDns = 1.1.1.1\nMTU = 1420\nListenPort = 51820\nFwMark = 1\n"
        "[peer]\nPublicKey = b\nPresharedKey = c\nEndpoint = vpn.example:51820\nallowedIPs = 0.0.0.0/0\n"
        "PersistentKeepalive = 25\n";
    // A nullopt text stands for absent content, apart from the empty string, though both give the
    // same reason; a nullopt reason means the text is accepted.
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> reason;
    } cases[] = {
        {std::nullopt, "Config content is empty."},
        {"", "Config content is empty."},
        {" \t\n \n\t", "Config content is empty."},
        {"\r\n\u2028", "Config content is empty."},
        {full, std::nullopt},
        {"  PrivateKey\t = abc\n\tMtu\t=1420", std::nullopt},
        {"PresharedKey =", std::nullopt},
        {"\u00a0Endpoint = x\u3000", std::nullopt},
        {"Private Key = x", "Config directive not allowed: Private Key"},
        {"= value", "Config directive not allowed: "},
        {"[Interface]\nPreUp = rm -rf /", "Config directive not allowed: PreUp"},
        {"PostUp = a\nSaveConfig = true", "Config directive not allowed: PostUp"},
        {"just words", "Malformed config line: just words"},
        {"  ; a comment  ", "Malformed config line: ; a comment"},
        {"; a = b", "Config directive not allowed: ; a"},
        {"[Interface] # main", std::nullopt},
        {"[Interface]# main\nPostUp = x # y", "Config directive not allowed: PostUp"},
        {"[Tunnel] # [Interface]", "Unsupported config section: [Tunnel]"},
        {"[ Interface ]", "Unsupported config section: [ Interface ]"},
        {"[Unknown]\nPrivateKey = x", "Unsupported config section: [Unknown]"},
        {"[PEER]\n[Interface]\n[interface]", std::nullopt},
        {"   # indented comment\nDNS = 1.1.1.1 # resolver\n#PostUp = x", std::nullopt},
        {"PublicKey = x\n\n\nPublicKey = y\n[Interface]\n[Interface]", std::nullopt},
        {"bad line\nPostUp = x", "Malformed config line: bad line"},
        // CR LF ends a line as LF does; a lone CR ends none, and a refused
        // section is quoted only up to it.
        {"[Interface]\r\nPrivateKey = secret\r\n", std::nullopt},
        {"[Interface]\r\n[Tunnel]\r\nPrivateKey = secret\r\n", "Unsupported config section: [Tunnel]"},
        {"[Interface]\rPrivateKey = secret", "Unsupported config section: [Interface]"},
        {"# comment\r\nPostUp = evil\r\n", "Config directive not allowed: PostUp"},
        {"PrivateKey = a\r\nPostUp = evil\r\n", "Config directive not allowed: PostUp"},
        // Reasons quote the text; invalid bytes reach them as U+FFFD.
        {"\xff\xfe", "Malformed config line: \ufffd\ufffd"},
    };
    for (const auto& c : cases) {
        // text stays nullopt for an absent case, so validateContent sees no content rather than an
        // empty view.
        std::optional<std::string_view> text;
        if (c.text) text = *c.text;
        EXPECT_EQ(ConfigValidation::validateContent(text), c.reason) << (c.text ? *c.text : "(absent)");
    }
}

// The cases show that ".conf" is dropped, each dot, slash, blank or tab becomes "_", and a long
// name is cut (70 'a' give 50). An empty result becomes "profile"; "../../etc/passwd" keeps no
// path part, giving six underscores and then "etc_passwd".
TEST(ConfigValidation, SanitizeProfileName) {
    struct Case {
        std::string fileName;
        std::string expected;
    } cases[] = {
        {"my office.conf", "my_office"},
        {"a.b.conf", "a_b"},
        {".conf", "_conf"},
        {"", "profile"},
        {std::string(70, 'a'), std::string(50, 'a')},
        {"\u00e9.conf", "\u00e9"},
        {"e\u0301.conf", "e\u0301"},
        {"\u65e5\u672c-\u8a9e_1.conf", "\u65e5\u672c-\u8a9e_1"},
        {"../../etc/passwd", "______etc_passwd"},
        {"office", "office"},
        // The "_" for the tab joins the Thai sara am after it into a character
        // the rule refuses; that one is replaced in turn.
        {"\t\xE0\xB8\xB3.conf", "_"},
        {"a\xE0\xB5\x8E/b.conf", "a_b"},
        // What a claim names a staged file must be a name new to the store
        // may take: nothing invisible, and few enough bytes.
        {"work\u200d.conf", "wor_"},
        {"x" + [] { std::string s; for (int i = 0; i < 120; ++i) s += "\u0301"; return s; }() + ".conf", "profile"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigValidation::sanitizeProfileName(c.fileName), c.expected) << c.fileName;
}

TEST(ConfigValidation, ErrorTexts) {
    // unsafe() quotes the path in single quotes and appends the reason after a colon.
    EXPECT_EQ(ConfigError::unsafe("/d/a.conf.enc", "Config content is empty.").describe(),
              "Refusing unsafe config '/d/a.conf.enc': Config content is empty.");
    EXPECT_EQ(ConfigError::notFound("/d/a.conf").describe(), "Config not found: /d/a.conf");
    // kind() follows the factory used, whatever the argument looks like; a bare name here.
    EXPECT_EQ(ConfigError::notFound("office").kind(), ConfigError::Kind::notFound);
}

TEST(ProfileText, LineRule) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(profileLines("a\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    // Only LF ends a line. CR LF ends one with its CR dropped, a lone CR stays inside the line,
    // and a trailing LF leaves a final empty line.
    EXPECT_EQ(profileLines("a\r\nb\rc\n"), (Lines{"a", "b\rc", ""}));
    // A lone LF gives two empty lines, one on each side.
    EXPECT_EQ(profileLines("\n"), (Lines{"", ""}));
    EXPECT_EQ(trimSpaces("\u2003 \ta b\t\u00a0"), "a b");
    // CR and LF are not trimmed, though tab, no-break space and em space are, as the line above
    // shows.
    EXPECT_EQ(trimSpaces("\r\na\r"), "\r\na\r");
}

} // namespace
