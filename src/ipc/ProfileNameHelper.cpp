#include "ipc/ProfileNameHelper.h"

#include "ipc/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tessaron {

namespace {

// Calls f with each extended grapheme cluster of the text, as UTF-16, until
// f returns false.
template <class F>
void forEachCharacter(std::string_view text, F f) {
    // Invalid UTF-8 becomes U+FFFD, which is neither letter nor number.
    const icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::BreakIterator* const it = characterBreaks(s);
    if (!it) {
        // Without break data, count code points: stricter, never looser.
        for (int32_t i = 0; i < s.length();) {
            const int32_t n = U16_LENGTH(s.char32At(i));
            if (!f(icu::UnicodeString(s, i, n))) return;
            i += n;
        }
        return;
    }
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        if (!f(icu::UnicodeString(s, start, end - start))) return;
}

// ASCII letters, digits, "_" and "-". In text of nothing but ASCII every
// byte is a character of its own except CR LF, which is one character, and
// not an allowed one.
bool isAsciiNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A character is allowed when it is "_" or "-" alone, or when its base is a
// letter or a number (so a letter with combining marks counts). The base is
// the first code point after any prepended ones: those bind to whatever
// follows, "/" and "." included, and one of them (the Malayalam dot reph) is
// itself a letter.
bool allowed(const icu::UnicodeString& g) {
    int32_t base = 0;
    while (base + U16_LENGTH(g.char32At(base)) < g.length() &&
           u_getIntPropertyValue(g.char32At(base), UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND)
        base += U16_LENGTH(g.char32At(base));
    // Read in place: this runs for every character of every name listed.
    if (g.length() - base == 1 && (g.charAt(base) == u'_' || g.charAt(base) == u'-')) return true;
    const UChar32 c = g.char32At(base);
    if (u_isalpha(c)) return true;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Every character that is not allowed becomes "_"; at most 50 are kept.
std::string replaceOnce(std::string_view text, size_t maxLength) {
    std::string out;
    size_t count = 0;
    forEachCharacter(text, [&](const icu::UnicodeString& g) {
        if (count == maxLength) return false;
        if (allowed(g))
            g.toUTF8String(out); // appends
        else
            out += '_';
        ++count;
        return true;
    });
    return out;
}

} // namespace

bool ProfileNameHelper::isValid(std::string_view name) {
    if (isAscii(name))
        return !name.empty() && name.size() <= maxLength &&
               std::all_of(name.begin(), name.end(), [](char c) { return isAsciiNameByte(static_cast<unsigned char>(c)); });
    return isValidByCharacters(name);
}

bool ProfileNameHelper::isValidByCharacters(std::string_view name) {
    if (name.empty()) return false;
    size_t count = 0;
    bool valid = true;
    forEachCharacter(name, [&](const icu::UnicodeString& g) {
        valid = ++count <= maxLength && allowed(g);
        return valid;
    });
    return valid && count > 0;
}

std::string ProfileNameHelper::sanitize(std::string_view fileName) {
    // The extension is what follows the last ".", unless that dot starts the
    // name or ends it.
    std::string_view stem = fileName;
    auto dot = stem.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < stem.size()) stem = stem.substr(0, dot);

    return replaceDisallowed(stem);
}

std::string ProfileNameHelper::replaceDisallowed(std::string_view text) {
    std::string out = replaceOnce(text, maxLength);
    // A "_" put in place of a control character can join the character after
    // it (a spacing mark such as the Thai sara am) into one that is not
    // allowed, so the replacement runs again until nothing changes.
    for (std::string again = replaceOnce(out, maxLength); again != out; again = replaceOnce(out, maxLength))
        out = std::move(again);
    return out;
}

} // namespace tessaron
