#pragma once
// The case-insensitive view of a management-server reply. Keys are matched
// without regard to case; every typed read yields no value for anything but
// its own type, so the reader picks its default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaron {

class JsonObject {
public:
    // Anything but a JSON object gives an empty view. Of two keys that are
    // equal without regard to case, the first one met is kept.
    explicit JsonObject(const nlohmann::json& value);

    // A JSON string, the empty one included.
    std::optional<std::string> string(std::string_view key) const;
    // A JSON array with elements of any type.
    std::optional<nlohmann::json::array_t> array(std::string_view key) const;
    // true or false, or a number equal to 1 or 0.
    std::optional<bool> boolean(std::string_view key) const;
    // A number with an integral value within the signed 64-bit range.
    std::optional<int64_t> integer(std::string_view key) const;

    // An array element as an object of its own; no value for anything else.
    static std::optional<JsonObject> element(const nlohmann::json& value);

    static std::string lowerKey(std::string_view key);

private:
    const nlohmann::json* find(std::string_view key) const;

    std::map<std::string, nlohmann::json> entries_;
};

} // namespace tessaron
