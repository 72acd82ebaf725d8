#pragma once
// Reading JSON text that comes from outside the daemon: management-server
// replies and the files it keeps. Nesting is bounded while the text is
// parsed, so no deeper value is ever built: a value nested a hundred
// thousand levels deep takes a recursive copy or comparison past the stack.
// Where the caller gives a bound, values are counted as they are parsed too:
// a few megabytes of small sibling values cost a hundred times their size
// once built, so none past the bound is kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaron {

// Far deeper than anything the daemon reads has a use for.
inline constexpr int jsonNestingLimit = 64;

struct ParsedJson {
    std::optional<nlohmann::json> value;
    // Without a value, why, quoting nothing of the text: "not valid JSON (at
    // byte N)", "nested deeper than 64 levels" or "holds more than N values".
    std::string error;
    // Refused for its nesting, or for the number of its values, alone.
    bool tooDeep = false;
    bool tooMany = false;
};

// One whole JSON value. A NUL anywhere makes the text invalid: the parser
// would take it for the end of the input and ignore what follows.
ParsedJson parseJsonText(std::string_view text);
// The same, refused when it holds more than maxValues values: the whole
// value, every container and every element or member counts as one.
ParsedJson parseJsonText(std::string_view text, std::size_t maxValues);

} // namespace tessaron
