/*
 * UTF-8 helpers built on ICU's byte-walking macros: trimming white space and line ends at both
 * ends, checking a whole text for validity, and cutting a text after a number of code points, each
 * walking the bytes in place and copying out only the result.
 */
#include "backend/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessaron::text {

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    // Tab through CR (0x09 to 0x0D) and NEL directly; other blanks, such as U+00A0, are found by
    // their Unicode category.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

template <class Pred>
std::string trim(std::string_view s, Pred pred) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        // An ill-formed sequence stops the trim, so malformed bytes at either end are kept.
        if (c < 0 || !pred(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // begin bounds the backward walk, so it never steps into the part already trimmed from the
        // front.
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !pred(c)) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

} // namespace

std::string trimWhitespaceAndNewlines(std::string_view s) { return trim(s, isWhitespaceOrNewline); }

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string prefixCodePoints(std::string_view s, std::size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    // An ill-formed sequence counts as one code point; a valid one is never split.
    for (std::size_t count = 0; count < n && i < length; ++count) U8_FWD_1(p, i, length);
    return std::string(s.substr(0, static_cast<size_t>(i)));
}

} // namespace tessaron::text
