#include "base/JsonText.h"

namespace tessaron {

namespace {

ParsedJson parse(std::string_view text, std::optional<std::size_t> maxValues) {
    using nlohmann::json;
    ParsedJson parsed;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        parsed.error = "not valid JSON (at byte " + std::to_string(nul + 1) + ")";
        return parsed;
    }
    // The depth the parser reports for a container's start is the number of
    // containers around it. One past the limit is discarded before it is
    // built, and so is all it holds; so is every value past the count, which
    // the parser reports as a container's start or as a value (a container's
    // end is not reported as a value). The text is refused once it has been
    // read.
    bool tooDeep = false;
    bool tooMany = false;
    std::size_t values = 0;
    const json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json&) {
        const bool container = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (container && depth >= jsonNestingLimit) {
            tooDeep = true;
            return false;
        }
        if (maxValues && (container || event == json::parse_event_t::value) && ++values > *maxValues) {
            tooMany = true;
            return false;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), bound);
    } catch (const json::parse_error& e) {
        parsed.error = "not valid JSON (at byte " + std::to_string(e.byte) + ")";
        return parsed;
    }
    if (tooDeep) {
        parsed.tooDeep = true;
        parsed.error = "nested deeper than " + std::to_string(jsonNestingLimit) + " levels";
        return parsed;
    }
    if (tooMany) {
        parsed.tooMany = true;
        parsed.error = "holds more than " + std::to_string(*maxValues) + " values";
        return parsed;
    }
    parsed.value = std::move(value);
    return parsed;
}

} // namespace

ParsedJson parseJsonText(std::string_view text) { return parse(text, std::nullopt); }

ParsedJson parseJsonText(std::string_view text, std::size_t maxValues) { return parse(text, maxValues); }

} // namespace tessaron
