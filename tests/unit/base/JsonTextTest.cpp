/*
 * Tests parseJsonText, which returns a ParsedJson holding either a value or an error text,
 * together with tooDeep and tooMany flags. Nesting beyond 64 levels is refused during parsing. An
 * optional second argument bounds how many values the text may hold. Malformed text is reported
 * with the 1-based byte where reading failed. The helpers below build deep or wide texts of exact
 * sizes so that each case lands just under or just over a bound.
 */
#include "base/JsonText.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

using nlohmann::json;

// arrays(3) gives "[[[]]]", which is three levels deep.
std::string arrays(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// objects(2) gives {"k":{"k":1}}, which is two levels deep; inner takes the place of the 1.
std::string objects(std::size_t depth, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    return text + inner + std::string(depth, '}');
}

// siblings(3, "0") gives "[0,0,0]".
std::string siblings(std::size_t count, const std::string& element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
    return text + "]";
}

// An object of count members "k0":1, "k1":1, ...
std::string members(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}";
}

// Depth counts containers along a single path, not across siblings. Ten thousand arrays 63 deep
// inside one outer array still total 64. Brackets inside strings, including after an escaped
// quote, are not counted. The byte positions follow the text: with 100000 unclosed '[' the failure
// is at byte 100001, just past the end, and in "{} x" it is at byte 4, where the x stands. The NUL
// case passes all 10 bytes, so the NUL is read as stray text at byte 3 instead of ending the
// input.
TEST(JsonText, NestingIsBoundedWhileParsing) {
    const std::string tooDeep = "nested deeper than 64 levels";
    struct Case {
        const char* what;
        std::string text;
        std::string error; // empty: read
    };
    const Case cases[] = {
        {"64 arrays", arrays(64), ""},
        {"65 arrays", arrays(65), tooDeep},
        {"64 objects", objects(64), ""},
        {"65 objects", objects(65), tooDeep},
        {"objects and arrays mixed, 64 in all", objects(32, arrays(32)), ""},
        {"objects and arrays mixed, 65 in all", objects(32, arrays(33)), tooDeep},
        {"65 levels one member down", R"({"IsActive":true,"x":)" + arrays(64) + "}", tooDeep},
        {"brackets inside a string do not count", "[" + json(std::string(100000, '[')).dump() + "]", ""},
        {"nor an escaped quote before them", R"(["\"[[[[",)" + arrays(63) + "]", ""},
        {"many siblings 64 deep", siblings(10000, arrays(63)), ""},
        {"one of its siblings 65 deep", "[" + arrays(63) + "," + arrays(64) + "," + arrays(63) + "]", tooDeep},
        {"100,000 deep", R"({"IsActive":true,"x":)" + arrays(100000) + "}", tooDeep},
        {"1,000,000 deep", arrays(1000000), tooDeep},
        {"100,000 deep and never closed", std::string(100000, '['), "not valid JSON (at byte 100001)"},
        {"not JSON", "{\"a\":", "not valid JSON (at byte 6)"},
        {"text after the value", "{} x", "not valid JSON (at byte 4)"},
        {"a NUL after the value", std::string("{}\0{\"a\":1}", 10), "not valid JSON (at byte 3)"},
    };
    for (const auto& c : cases) {
        const ParsedJson parsed = parseJsonText(c.text);
        EXPECT_EQ(parsed.error, c.error) << c.what;
        // tooDeep must be set exactly when the error is the depth message, and never for malformed
        // text.
        EXPECT_EQ(parsed.tooDeep, c.error == tooDeep) << c.what;
        EXPECT_EQ(parsed.value.has_value(), c.error.empty()) << c.what;
        // A successful read must equal nlohmann's own parse of the same text.
        if (parsed.value) EXPECT_EQ(*parsed.value, json::parse(c.text)) << c.what;
    }
}

// With a bound of 1000, {"x":[998 zeros]} holds 1 + 1 + 998 = 1000 values and is read, while 999
// zeros make 1001. members(999) plus its root makes 1000. siblings(500, "[0]") counts 1 + 500 +
// 500 = 1001. siblings(999, "[]") makes exactly 1000.
TEST(JsonText, ValuesAreCountedWhileParsingWhereABoundIsGiven) {
    // Every value counts: the root, each container, each element and member.
    const std::size_t bound = 1000;
    const std::string tooMany = "holds more than 1000 values";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::size_t> limit;
        std::string error; // empty: read
    };
    // siblings(2000, "0") is 4001 bytes, so the trailing x is byte 4002. That text would also
    // exceed the bound, yet the syntax error is what is reported, and likewise depth is reported
    // before count.
    const Case cases[] = {
        {"998 elements in an array in an object", R"({"x":)" + siblings(998, "0") + "}", bound, ""},
        {"999 elements in an array in an object", R"({"x":)" + siblings(999, "0") + "}", bound, tooMany},
        {"999 members", members(999), bound, ""},
        {"1,000 members", members(1000), bound, tooMany},
        {"containers count as values", siblings(500, "[0]"), bound, tooMany},
        {"empty containers too", siblings(999, "[]"), bound, ""},
        {"one more empty container", siblings(1000, "[]"), bound, tooMany},
        {"1,000,000 siblings", siblings(1000000, "0"), 100000, "holds more than 100000 values"},
        {"1,000,000 siblings, no bound", siblings(1000000, "0"), std::nullopt, ""},
        {"too deep is told before too many", siblings(2000, arrays(65)), bound, "nested deeper than 64 levels"},
        {"invalid text is told first", siblings(2000, "0") + "x", bound, "not valid JSON (at byte 4002)"},
    };
    for (const auto& c : cases) {
        // Without a limit the one-argument form is used, and it puts no bound on the count: a
        // million siblings are read.
        const ParsedJson parsed = c.limit ? parseJsonText(c.text, *c.limit) : parseJsonText(c.text);
        EXPECT_EQ(parsed.error, c.error) << c.what;
        EXPECT_EQ(parsed.tooMany, c.error.starts_with("holds more than")) << c.what;
        EXPECT_EQ(parsed.value.has_value(), c.error.empty()) << c.what;
        if (parsed.value) EXPECT_EQ(*parsed.value, json::parse(c.text)) << c.what;
    }
}

// A document that is shallow and small is returned complete, nulls and bracket-bearing strings
// included.
TEST(JsonText, AValueWithinTheLimitIsReadWhole) {
    const ParsedJson parsed = parseJsonText(R"({"IsActive":true,"Profiles":[{"FileName":"a","Content":"[x]"}],"n":null})");
    ASSERT_TRUE(parsed.value);
    EXPECT_EQ(*parsed.value, (json{{"IsActive", true},
                                   {"Profiles", json::array({{{"FileName", "a"}, {"Content", "[x]"}}})},
                                   {"n", nullptr}}));
}

} // namespace
} // namespace tessaron
