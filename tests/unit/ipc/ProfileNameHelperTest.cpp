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

TEST(ProfileNameHelper, ValidityTable) {
    struct Case {
        std::string name;
        bool valid;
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProfileNameHelper::isValid(c.name), c.valid) << c.name;
        EXPECT_EQ(ProfileNameHelper::isValidByCharacters(c.name), c.valid) << c.name;
    }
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
    };
    for (const auto& c : cases) EXPECT_EQ(ProfileNameHelper::sanitize(c.in), c.out) << c.in;
}

TEST(ProfileNameHelper, SanitizeResultIsEmptyOrValid) {
    const std::string inputs[] = {"../../etc/passwd", "a b c.conf", ".hidden", "\xFF\xFE.conf", "x.",
                                  "\xF0\x9F\x98\x80.conf", "a\r\nb.conf", repeat("/", 80),
                                  "\xE0\xB5\x8E/\xE0\xB5\x8E..conf", "\n\xE0\xB8\xB3\r\xE0\xB8\xB3\xE0\xB8\xB3.conf",
                                  "\xE0\xB5\x8E\n.conf"};
    for (const auto& in : inputs) {
        auto s = ProfileNameHelper::sanitize(in);
        EXPECT_TRUE(s.empty() || ProfileNameHelper::isValid(s)) << in << " -> " << s;
    }
}

} // namespace
