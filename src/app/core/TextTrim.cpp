/*
 * Trims horizontal whitespace from both ends of UTF-8 text one code point at a time. Characters
 * are counted as grapheme clusters with the ICU character break iterator.
 */
#include "app/core/TextTrim.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tessaron {

namespace {

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

} // namespace

std::string trimSpacesAndTabs(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        // An ill-formed byte sequence counts as content and stops the trimming at that point.
        if (c < 0 || !isSpaceOrTab(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // Steps back one code point from prev and never goes below begin, so the two trims cannot
        // cross.
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !isSpaceOrTab(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

size_t characterCount(std::string_view text) {
    const icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If the iterator cannot be created, code points are counted instead, which gives a higher
    // count for combined marks such as "e" plus an accent.
    if (U_FAILURE(status) || !it) return static_cast<size_t>(s.countChar32());
    it->setText(s);
    size_t count = 0;
    // Each boundary after the start closes one cluster, so empty text gives 0.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) ++count;
    return count;
}

} // namespace tessaron
