#include "tunnel/ProfileText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tessaron {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool isSpace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isSpaceOrLineBreak(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c < 0) return false;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The items of the lines whose key word (lower-cased) begins with keyword
// and which hold an "=": the value cut at ",", each piece trimmed, empty
// ones dropped.
std::vector<std::string> itemsOf(std::string_view text, std::string_view keyword, bool firstLineOnly) {
    std::vector<std::string> items;
    for (std::string_view line : profileLines(text)) {
        const std::string_view trimmed = trimSpaces(line);
        const size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos || !lowercased(trimmed).starts_with(keyword)) continue;
        std::string_view value = trimmed.substr(equals + 1);
        for (;;) {
            const size_t comma = value.find(',');
            const std::string_view item = trimSpaces(value.substr(0, comma));
            if (!item.empty()) items.emplace_back(item);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        if (firstLineOnly) break;
    }
    return items;
}

} // namespace

std::string decodeUtf8Lossy(std::string_view bytes) { return toUtf8(fromUtf8(bytes)); }

std::vector<std::string_view> profileLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        lines.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::string_view trimSpaces(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!isSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool isBlank(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (!isSpaceOrLineBreak(c)) return false;
    }
    return true;
}

std::string lowercased(std::string_view text) { return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot())); }

std::string normalizedNfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return std::string(text);
    icu::UnicodeString out = nfc->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(out);
}

std::vector<std::string> userPerceivedCharacters(std::string_view text) {
    std::vector<std::string> out;
    const icu::UnicodeString s = fromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < s.length();) {
            const int32_t n = U16_LENGTH(s.char32At(i));
            out.push_back(toUtf8(icu::UnicodeString(s, i, n)));
            i += n;
        }
        return out;
    }
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(toUtf8(icu::UnicodeString(s, start, end - start)));
    return out;
}

std::vector<std::string> allowedIpsItems(std::string_view text) { return itemsOf(text, "allowedips", false); }

std::vector<std::string> addressItems(std::string_view text) { return itemsOf(text, "address", true); }

} // namespace tessaron
