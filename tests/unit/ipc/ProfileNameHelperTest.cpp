#include "ipc/ProfileNameHelper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tessaron::ProfileNameHelper;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string acute = "\xCC\x81";             // a combining acute accent, two bytes
const std::string boldA = "\xF0\x9D\x90\x80";     // a letter of four bytes

TEST(ProfileNameHelper, ValidityTable) {
    // stored: refused as a new name, but a name stored before the rule grew
    // stricter, still listed and used.
    struct Case {
        std::string name;
        bool valid;
        bool stored = false;
    } cases[] = {
        {"", false},
        {"a", true},
        {repeat("a", 50), true},
        {repeat("a", 51), false},
        {"my-vpn_2", true},
        {"my vpn", false},
        {"my.vpn", false},
        {"a/b", false},
        {"../x", false},
        {"B\xC3\xBCro", true},                         // Büro, NFC
        {"Bu\xCC\x88ro", true},                        // Büro, NFD: u + combining diaeresis
        {"-start", true},
        {"_", true},
        {"\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4", true}, // 办公室
        {"\xD9\xA3\xD9\xA4", true},                    // Arabic-Indic digits
        {"tab\there", false},
        {"line\nbreak", false},
        {"cr\r\nlf", false},
        {"\xFF\xFE", false},                           // invalid UTF-8
        {"emoji\xF0\x9F\x98\x80", false},
        {repeat("e\xCC\x81", 50), true},               // 50 letters of two code points each
        {repeat("e\xCC\x81", 51), false},
        {".", false},
        {"..", false},
        // A dot reph (a letter that prepends itself to what follows) makes
        // one character with the next code point, whatever that is.
        {"a\xE0\xB5\x8E/b", false},
        {"\xE0\xB5\x8E.", false},
        {"\xE0\xB5\x8E\xE0\xB4\x95", true},     // dot reph + ka
        {"\xE0\xB5\x8E", true},
        {"\xE0\xB5\x8E_", true},
        // All ASCII, where isValid answers without breaking into characters.
        {"\r\n", false},
        {"a\rb", false},
        {"a\x7F", false},
        {std::string("a\0b", 3), false},
        {repeat("a", 49) + ".", false},
        {repeat("Z9_-", 12) + "zz", true},
        {repeat("Z9_-", 12) + "zzz", false},
        // One non-ASCII character turns the whole name over to the full rule.
        {repeat("a", 49) + "\xC3\xBC", true},
        {repeat("a", 50) + "\xC3\xBC", false},
        {"-\xCC\x81", false},                          // "-" with a combining accent is no longer "-"
        {"_\xE0\xB8\xB3", false},                     // "_" joined by a spacing mark
        // Invisible code points riding along with a letter, or letters
        // themselves (the Hangul fillers), would pass for another name.
        {"work\xE2\x80\x8D", false, true},            // zero-width joiner
        {"work\xE2\x80\x8C", false, true},            // zero-width non-joiner
        {"wo\xE2\x80\x8D" "rk", false, true},
        {"\xE3\x85\xA4", false, true},                // Hangul filler
        {"a\xE3\x85\xA4", false, true},
        {"\xE1\x85\x9F", false, true},                // Hangul choseong filler
        {"\xEF\xBE\xA0", false, true},                // halfwidth Hangul filler
        {"work\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", false, true}, // tag characters
        {"a\xCD\x8F", false, true},                    // combining grapheme joiner
        {"a\xEF\xB8\x8F", false, true},               // variation selector
        {"\xE1\xA0\xA0\xE1\xA0\x8B", false, true}, // Mongolian letter with a free variation selector
        // Those that are characters of their own were never allowed.
        {"\xE2\x80\x8Dwork", false},                 // a joiner before any letter
        {"a\xE2\x80\xAE" "b", false},                    // right-to-left override
        {"a\xE2\x81\xA6" "b", false},                    // left-to-right isolate
        {"a\xE2\x80\x8E" "b", false},                    // left-to-right mark
        {"a\xC2\xAD" "b", false},                         // soft hyphen
        {"a\xE2\x81\xA0" "b", false},                    // word joiner
        {"\xEF\xBB\xBF" "a", false},                     // byte-order mark
        // At most 229 bytes of UTF-8: the longest file name the store makes
        // of a name (".conf.enc" and an atomic write's temporary suffix)
        // must stay within 255.
        {"x" + repeat(acute, 114), true},               // one character of 229 bytes
        {"x" + repeat(acute, 115), false, true},
        {"x" + repeat(acute, 120), false, true},
        {repeat(boldA, 50), true},                      // 200 bytes
        {repeat(boldA, 49) + "x" + repeat(acute, 16), true},
        {repeat(boldA, 49) + "x" + repeat(acute, 17), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProfileNameHelper::isValid(c.name), c.valid) << c.name;
        EXPECT_EQ(ProfileNameHelper::isValidByCharacters(c.name), c.valid) << c.name;
        EXPECT_EQ(ProfileNameHelper::isStoredName(c.name), c.valid || c.stored) << c.name;
    }
}

TEST(ProfileNameHelper, RefusalNamesTheLimitPassed) {
    const std::string characters = "Profile name may only contain letters, digits, _ and - (max 50 chars).";
    const std::string bytes = "Profile name is too long: at most 229 bytes in UTF-8.";
    struct Case {
        std::string name;
        std::optional<std::string> refusal;
    } cases[] = {
        {"work", std::nullopt},
        {"x" + repeat(acute, 114), std::nullopt},
        {"", characters},
        {repeat("a", 51), characters},
        {"a b", characters},
        {"work\xE2\x80\x8D", characters},
        {"x" + repeat(acute, 115), bytes},                 // one character of 231 bytes
        {repeat("x" + acute + acute, 46), bytes},          // 46 characters, 230 bytes
        {repeat("x" + acute + acute, 46) + ".", characters},
        {repeat("x" + acute + acute, 51), characters},     // both limits: the characters' is told
    };
    for (const auto& c : cases) EXPECT_EQ(ProfileNameHelper::refusal(c.name), c.refusal) << c.name;
}

// Each thread breaks text into characters with an iterator of its own; the
// answers are the same whatever other threads do meanwhile.
TEST(ProfileNameHelper, SameAnswersFromManyThreads) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"B\xC3\xBCro", true}, {repeat("e\xCC\x81", 50), true}, {repeat("e\xCC\x81", 51), false},
        {"a\xE0\xB5\x8E/b", false}, {"\xE5\x8A\x9E\xE5\x85\xAC", true}, {"emoji\xF0\x9F\x98\x80", false}};
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                const auto& [name, valid] = cases[(t + static_cast<size_t>(round)) % cases.size()];
                if (ProfileNameHelper::isValid(name) != valid) ++wrong[t];
                if (ProfileNameHelper::sanitize(name + ".conf").empty()) ++wrong[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(ProfileNameHelper, SanitizeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Office VPN.conf", "Office_VPN"},
        {"a.b.conf", "a_b"},
        {"wg0", "wg0"},
        {"home.conf", "home"},
        {"", ""},
        {repeat("x", 60) + ".conf", repeat("x", 50)},
        {"B\xC3\xBCro (2).conf", "B\xC3\xBCro__2_"},
        {repeat("e\xCC\x81", 55) + ".conf", repeat("e\xCC\x81", 50)},
        {"a\xE0\xB5\x8E/b.conf", "a_b"},
        // The "_" for the tab would join the Thai sara am after it.
        {"\t\xE0\xB8\xB3.conf", "_"},
        {"x\xE2\x80\x8B\xE0\xB8\xB3y", "x_y"},            // zero-width space
        // A letter carrying an invisible code point is no longer that letter.
        {"work\xE2\x80\x8D.conf", "wor_"},
        {"\xE3\x85\xA4.conf", "_"},
        {"ab\xF3\xA0\x81\x81.conf", "a_"},
        // Characters are kept while they fit in 229 bytes.
        {"x" + repeat(acute, 120) + ".conf", ""},
        {"abx" + repeat(acute, 120) + "cd.conf", "ab"},
        {repeat(boldA, 49) + "x" + repeat(acute, 20) + ".conf", repeat(boldA, 49)},
        {"x" + repeat(acute, 114) + ".conf", "x" + repeat(acute, 114)},
    };
    for (const auto& c : cases) EXPECT_EQ(ProfileNameHelper::sanitize(c.in), c.out) << c.in;
}

TEST(ProfileNameHelper, SanitizeResultIsEmptyOrValid) {
    const std::string inputs[] = {"../../etc/passwd", "a b c.conf", ".hidden", "\xFF\xFE.conf", "x.",
                                  "\xF0\x9F\x98\x80.conf", "a\r\nb.conf", repeat("/", 80),
                                  "\xE0\xB5\x8E/\xE0\xB5\x8E..conf", "\n\xE0\xB8\xB3\r\xE0\xB8\xB3\xE0\xB8\xB3.conf",
                                  "\xE0\xB5\x8E\n.conf", "\xE2\x80\x8D\xE2\x80\x8D.conf",
                                  "a\xE2\x80\x8D\xE3\x85\xA4\xCC\x81.conf", repeat("e" + repeat(acute, 9), 30)};
    for (const auto& in : inputs) {
        auto s = ProfileNameHelper::sanitize(in);
        EXPECT_TRUE(s.empty() || ProfileNameHelper::isValid(s)) << in << " -> " << s;
    }
}

} // namespace
