/*
 * Tests JsonObject, a read-only view over a parsed JSON value whose key lookups ignore letter
 * case, non-ASCII letters included, and whose typed reads give a value only when the stored JSON
 * has a matching kind. A value that is not an object behaves as an empty view. Arrays come back
 * through array(), and JsonObject::element turns an entry into a view of its own only when that
 * entry is an object.
 */
#include "base/JsonObject.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

using nlohmann::json;

TEST(JsonObject, KeysMatchWithoutRegardToCase) {
    const JsonObject o(json::parse(R"({"IsActive":true,"heartbeatintervalminutes":7,"ÄRGER":"x"})"));
    for (const char* key : {"IsActive", "isactive", "ISACTIVE"}) EXPECT_EQ(o.boolean(key), true) << key;
    EXPECT_EQ(o.integer("HeartbeatIntervalMinutes"), 7);
    // The stored key is "ÄRGER", so case folding here reaches beyond ASCII.
    EXPECT_EQ(o.string("ärger"), "x");
    EXPECT_EQ(o.string("missing"), std::nullopt);
    // Anything but an object is an empty view.
    for (const char* text : {"[]", "null", "3", R"("IsActive")"})
        EXPECT_EQ(JsonObject(json::parse(text)).boolean("IsActive"), std::nullopt) << text;
}

// One table checks all four readers against each JSON kind, so a conversion one reader allows
// can't leak into another.
TEST(JsonObject, EachReadYieldsOnlyItsOwnType) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
        bool isArray;
        std::optional<bool> boolean;
        std::optional<int64_t> integer;
    };
    // Strings are never converted, so "true" and "10" stay text. boolean takes true and false,
    // plus the numbers 0 and 1 even when written as 1.0 or -0.0, but not 2. integer takes
    // whole-valued numbers within int64, so 10.0 gives 10 and 1e12 gives 1000000000000, while 2.5,
    // 2^63 (9223372036854775808) and ±9.3e18 give none.
    const Case cases[] = {
        {R"("")", "", false, {}, {}},
        {R"("true")", "true", false, {}, {}},
        {R"("10")", "10", false, {}, {}},
        {"true", {}, false, true, {}},
        {"false", {}, false, false, {}},
        {"1", {}, false, true, 1},
        {"0", {}, false, false, 0},
        {"1.0", {}, false, true, 1},
        {"-0.0", {}, false, false, 0},
        {"2", {}, false, {}, 2},
        {"-3", {}, false, {}, -3},
        {"10.0", {}, false, {}, 10},
        {"2.5", {}, false, {}, {}},
        {"1e12", {}, false, {}, 1000000000000},
        {"9223372036854775807", {}, false, {}, INT64_MAX},
        {"-9223372036854775808", {}, false, {}, INT64_MIN},
        {"9223372036854775808", {}, false, {}, {}},
        {"18446744073709551615", {}, false, {}, {}},
        {"9.3e18", {}, false, {}, {}},
        {"-9.3e18", {}, false, {}, {}},
        {"null", {}, false, {}, {}},
        {"[1]", {}, true, {}, {}},
        {"{}", {}, false, {}, {}},
    };
    for (const auto& c : cases) {
        // Each value sits under "K" and is read back as "k", so case-blind lookup is exercised in
        // every row.
        const JsonObject o(json::parse(std::string(R"({"K":)") + c.value + "}"));
        EXPECT_EQ(o.string("k"), c.text) << c.value;
        EXPECT_EQ(o.array("k").has_value(), c.isArray) << c.value;
        EXPECT_EQ(o.boolean("k"), c.boolean) << c.value;
        EXPECT_EQ(o.integer("k"), c.integer) << c.value;
    }
}

TEST(JsonObject, ArrayElementsAreObjectsOfTheirOwn) {
    const JsonObject o(json::parse(R"({"List":[{"SUBNET":"10.0.0.0/8"},"10.1.0.0/16",[],null]})"));
    const auto list = o.array("list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    // Only the first entry is an object; the string, the empty array and the null that follow
    // yield no view.
    ASSERT_TRUE(JsonObject::element((*list)[0]));
    // The nested view also matches keys without regard to case: "SUBNET" is found as "Subnet".
    EXPECT_EQ(JsonObject::element((*list)[0])->string("Subnet"), "10.0.0.0/8");
    for (size_t i = 1; i < list->size(); ++i) EXPECT_FALSE(JsonObject::element((*list)[i])) << i;
}

} // namespace
} // namespace tessaron
