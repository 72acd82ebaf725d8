#include "base/JsonText.h"

namespace tessaron {

ParsedJson parseJsonText(std::string_view text) {
    using nlohmann::json;
    ParsedJson parsed;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        parsed.error = "not valid JSON (at byte " + std::to_string(nul + 1) + ")";
        return parsed;
    }
    // The depth the parser reports for a container's start is the number of
    // containers around it. One past the limit is discarded before it is
    // built, and so is all it holds; the text is refused once it has been read.
    bool tooDeep = false;
    const json::parser_callback_t bound = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= jsonNestingLimit) {
            tooDeep = true;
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
    parsed.value = std::move(value);
    return parsed;
}

} // namespace tessaron
