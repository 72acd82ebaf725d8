/*
 * Cuts profile text into lines, strips comments, and takes list values from key lines. The
 * validator, the parser and the item readers use the same line and comment rules.
 */
#include "tunnel/ProfileText.h"

namespace tessaron {

namespace {

// The items of the lines whose key word (lower-cased) begins with keyword
// and which hold an "=": the value cut at separators, each piece trimmed,
// empty ones dropped.
std::vector<std::string> itemsOf(std::string_view text, std::string_view keyword, bool firstLineOnly,
                                 std::string_view separators) {
    std::vector<std::string> items;
    for (std::string_view line : profileLines(text)) {
        const std::string_view trimmed = trimSpaces(withoutComment(line));
        const size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos || !lowercased(trimmed).starts_with(keyword)) continue;
        std::string_view value = trimmed.substr(equals + 1);
        for (;;) {
            // At the last piece cut is npos and substr takes the rest, so that piece is kept
            // before the loop ends.
            const size_t cut = value.find_first_of(separators);
            const std::string_view item = trimSpaces(value.substr(0, cut));
            if (!item.empty()) items.emplace_back(item);
            if (cut == std::string_view::npos) break;
            value.remove_prefix(cut + 1);
        }
        // Stops at the first matching line even when all of its pieces were empty.
        if (firstLineOnly) break;
    }
    return items;
}

} // namespace

std::vector<std::string_view> profileLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        // The end > start test keeps a line feed at the very start of the text from reading before
        // the text.
        const size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, cut - start));
        start = end + 1;
    }
    // The piece after the last line feed is always added: empty text gives one empty line, and a
    // final line feed gives a trailing empty line.
    lines.push_back(text.substr(start));
    return lines;
}

std::string_view withoutComment(std::string_view line) { return line.substr(0, line.find('#')); }

std::vector<std::string> allowedIpsItems(std::string_view text) { return itemsOf(text, "allowedips", false, ","); }

std::vector<std::string> addressItems(std::string_view text) { return itemsOf(text, "address", true, ", \t"); }

} // namespace tessaron
