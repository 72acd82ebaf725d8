#include "ipc/UnicodeText.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Pure ASCII takes a shortcut around ICU; the answers are the same as for
// any other text.
TEST(UnicodeText, LowercasedTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Office-VPN_2", "office-vpn_2"},
        {"@[`{AZaz", "@[`{azaz"},
        {"I", "i"},                                  // root locale: no dotless i
        {"\xC3\x89" "cole", "\xC3\xA9" "cole"},      // École
        {"E\xCC\x81" "COLE", "e\xCC\x81" "cole"},    // decomposed, stays so
        {"\xC4\xB0", "i\xCC\x87"},                   // İ
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lowercased(in), out) << in;
}

TEST(UnicodeText, NormalizedNfcTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii\t\r\n~", "plain ascii\t\r\n~"},
        {"e\xCC\x81", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x84\xAB", "\xC3\x85"},                // Angstrom sign
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizedNfc(in), out) << in;
}

// One iterator per thread, reset for each text: counts never carry over.
TEST(UnicodeText, CharacterCountsFollowOneAnother) {
    EXPECT_EQ(characterCount("e\xCC\x81" "e\xCC\x81" "e\xCC\x81"), 3u);
    EXPECT_EQ(characterCount("ab"), 2u);
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("\r\n"), 1u);
    EXPECT_EQ(userPerceivedCharacters("a\xCC\x81" "b"), (std::vector<std::string>{"a\xCC\x81", "b"}));
    EXPECT_EQ(prefixCharacters("e\xCC\x81xyz", 2), "e\xCC\x81x");
}

} // namespace
