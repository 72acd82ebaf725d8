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

// A character of a stored name is allowed when it is "_" or "-" alone, or
// when its base is a letter or a number (so a letter with combining marks
// counts). The base is the first code point after any prepended ones: those
// bind to whatever follows, "/" and "." included, and one of them (the
// Malayalam dot reph) is itself a letter.
bool allowedStored(const icu::UnicodeString& g) {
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

// Code points shown as nothing (joiners, fillers, tags, bidirectional and
// variation controls) ride along with a letter: "work" and a zero-width
// joiner would read as "work". Some of them are letters themselves.
bool holdsInvisible(const icu::UnicodeString& g) {
    for (int32_t i = 0; i < g.length(); i += U16_LENGTH(g.char32At(i)))
        if (u_hasBinaryProperty(g.char32At(i), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    return false;
}

bool allowed(const icu::UnicodeString& g) { return allowedStored(g) && !holdsInvisible(g); }

// 1 to 50 characters, each passing test.
template <class Test>
bool isNameOf(std::string_view name, Test test) {
    if (name.empty()) return false;
    size_t count = 0;
    bool valid = true;
    forEachCharacter(name, [&](const icu::UnicodeString& g) {
        valid = ++count <= ProfileNameHelper::maxLength && test(g);
        return valid;
    });
    return valid && count > 0;
}

bool isAsciiName(std::string_view name) {
    // ASCII holds no invisible code point, and 50 ASCII bytes are within maxBytes.
    return !name.empty() && name.size() <= ProfileNameHelper::maxLength &&
           std::all_of(name.begin(), name.end(), [](char c) { return isAsciiNameByte(static_cast<unsigned char>(c)); });
}

// Every character that is not allowed becomes "_"; at most 50 are kept, and
// no more than fit in maxBytes.
std::string replaceOnce(std::string_view text, size_t maxLength) {
    std::string out;
    std::string character;
    size_t count = 0;
    forEachCharacter(text, [&](const icu::UnicodeString& g) {
        if (count == maxLength) return false;
        character.clear();
        if (allowed(g))
            g.toUTF8String(character); // appends
        else
            character.push_back('_');
        if (out.size() + character.size() > ProfileNameHelper::maxBytes) return false;
        out += character;
        ++count;
        return true;
    });
    return out;
}

} // namespace

bool ProfileNameHelper::isValid(std::string_view name) {
    if (isAscii(name)) return isAsciiName(name);
    return isValidByCharacters(name);
}

std::optional<std::string> ProfileNameHelper::refusal(std::string_view name) {
    if (isValid(name)) return std::nullopt;
    if (name.size() > maxBytes && isNameOf(name, allowed))
        return "Profile name is too long: at most " + std::to_string(maxBytes) + " bytes in UTF-8.";
    return "Profile name may only contain letters, digits, _ and - (max 50 chars).";
}

bool ProfileNameHelper::isValidByCharacters(std::string_view name) {
    return name.size() <= maxBytes && isNameOf(name, allowed);
}

bool ProfileNameHelper::isStoredName(std::string_view name) {
    if (isAscii(name)) return isAsciiName(name);
    return isNameOf(name, allowedStored);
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
