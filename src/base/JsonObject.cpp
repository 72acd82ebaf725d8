/*
 * Copies a JSON object's members into a map keyed by the lower-cased key; each typed read
 * lower-cases its key too, so it matches whatever case either side used, and yields no value when
 * the member is missing or of another type.
 */
#include "base/JsonObject.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>

namespace tessaron {

JsonObject::JsonObject(const nlohmann::json& value) {
    if (!value.is_object()) return;
    // emplace keeps the first of two keys that lower to the same text, such as "Port" and then
    // "PORT".
    for (const auto& [key, entry] : value.items()) entries_.emplace(lowerKey(key), entry);
}

std::string JsonObject::lowerKey(std::string_view key) {
    std::string lowered;
    // ICU's root locale lowers the full Unicode range without any language's special rules.
    icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

const nlohmann::json* JsonObject::find(std::string_view key) const {
    const auto it = entries_.find(lowerKey(key));
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> JsonObject::string(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<nlohmann::json::array_t> JsonObject::array(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    return value->get<nlohmann::json::array_t>();
}

std::optional<bool> JsonObject::boolean(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) {
        // A number counts only through integer's checks: 1.0 gives true, 0 gives false, 2 or 0.5
        // give none.
        const std::optional<int64_t> n = integer(key);
        if (n == 1) return true;
        if (n == 0) return false;
    }
    return std::nullopt;
}

std::optional<int64_t> JsonObject::integer(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        // An unsigned value above INT64_MAX gives none rather than wrapping into a negative
        // number.
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        constexpr double limit = 9223372036854775808.0;
        // Example: 3.0 gives 3; 3.5, NaN and 2^63 give none; -2^63 is allowed.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<JsonObject> JsonObject::element(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    return JsonObject(value);
}

} // namespace tessaron
