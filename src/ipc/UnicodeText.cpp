/*
 * UTF-8 helpers built on ICU: lossy decoding, validation, trimming, locale-free lower-casing, NFC,
 * and splitting into grapheme clusters. Most of them convert to ICU's UTF-16 string and back.
 * Grapheme work shares one break iterator per thread from characterBreaks, so a caller must finish
 * iterating before the next call on that thread. Without break data, the splitting falls back to
 * code points.
 */
#include "ipc/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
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

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Tab is counted although it is not a space separator. The c >= 0 test keeps the negative value
// U8_NEXT gives for an invalid sequence out of u_charType.
bool isSpace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isSpaceOrLineBreak(UChar32 c) {
    // Tab through CR and NEL are control characters rather than separators, so they are listed by
    // value.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c < 0) return false;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

template <class Pred>
std::string_view trim(std::string_view text, Pred pred) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        // U8_NEXT advances next past one sequence and gives a negative c for invalid bytes. pred
        // then rejects it, so trimming stops there.
        U8_NEXT(s, next, length, c);
        if (!pred(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // begin is the lower bound for U8_PREV, so the backward scan never reaches bytes already
        // trimmed at the front. Example: trimSpaces("  ab\n") gives "ab\n".
        U8_PREV(s, begin, prev, c);
        if (!pred(c)) break;
        end = prev;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

} // namespace

icu::BreakIterator* characterBreaks(const icu::UnicodeString& text) {
    // Kept per thread because an ICU iterator is not shared across threads. If creation fails,
    // breaks stays empty and the next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> breaks;
    if (!breaks) {
        UErrorCode status = U_ZERO_ERROR;
        breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) breaks.reset();
        if (!breaks) return nullptr;
    }
    // The iterator refers to text without owning it, hence the rule that text outlives the
    // iteration.
    breaks->setText(text);
    return breaks.get();
}

std::string decodeUtf8Lossy(std::string_view bytes) { return toUtf8(fromUtf8(bytes)); }

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        // A negative code point marks an ill-formed sequence anywhere in the text.
        if (c < 0) return false;
    }
    return true;
}

std::string_view trimSpaces(std::string_view text) { return trim(text, isSpace); }

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isSpaceOrLineBreak); }

bool isBlank(std::string_view text) { return trimWhitespaceAndNewlines(text).empty(); }

std::string lowercased(std::string_view text) {
    // ASCII lower-cases to ASCII, letter by letter, in every locale but the
    // Turkic ones, and the root locale is not one of them.
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot()));
}

std::string normalizedNfc(std::string_view text) {
    // ASCII text is in every normalisation form already.
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot provide or apply NFC, the text is returned unchanged rather than failing.
    if (U_FAILURE(status) || !nfc) return std::string(text);
    icu::UnicodeString out = nfc->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(out);
}

std::vector<std::string> userPerceivedCharacters(std::string_view text) {
    std::vector<std::string> out;
    const icu::UnicodeString s = fromUtf8(text);
    icu::BreakIterator* const it = characterBreaks(s);
    if (!it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < s.length();) {
            const int32_t n = U16_LENGTH(s.char32At(i));
            out.push_back(toUtf8(icu::UnicodeString(s, i, n)));
            i += n;
        }
        return out;
    }
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(toUtf8(icu::UnicodeString(s, start, end - start)));
    return out;
}

size_t characterCount(std::string_view text) {
    const icu::UnicodeString s = fromUtf8(text);
    icu::BreakIterator* const it = characterBreaks(s);
    // Fallback matches userPerceivedCharacters: one per code point.
    if (!it) return static_cast<size_t>(s.countChar32());
    size_t count = 0;
    it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) ++count;
    return count;
}

std::string prefixCharacters(std::string_view text, size_t n) {
    std::string out;
    // All clusters are built first, then the first n are joined. n of 0 gives an empty string.
    const std::vector<std::string> characters = userPerceivedCharacters(text);
    for (size_t i = 0; i < characters.size() && i < n; ++i) out += characters[i];
    return out;
}

} // namespace tessaron
