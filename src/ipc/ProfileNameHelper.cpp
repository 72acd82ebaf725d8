#include "ipc/ProfileNameHelper.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace tessaron {

namespace {

// The text cut into extended grapheme clusters, each as UTF-16.
std::vector<icu::UnicodeString> graphemes(std::string_view text) {
    std::vector<icu::UnicodeString> out;
    // Invalid UTF-8 becomes U+FFFD, which is neither letter nor number.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, count code points: stricter, never looser.
        for (int32_t i = 0; i < s.length();) {
            UChar32 c = s.char32At(i);
            int32_t n = U16_LENGTH(c);
            out.emplace_back(s, i, n);
            i += n;
        }
        return out;
    }
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(s, start, end - start);
    return out;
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
    const icu::UnicodeString rest(g, base);
    if (rest == icu::UnicodeString(u"_") || rest == icu::UnicodeString(u"-")) return true;
    UChar32 c = rest.char32At(0);
    if (u_isalpha(c)) return true;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Every character that is not allowed becomes "_"; at most 50 are kept.
std::string replaceOnce(std::string_view text, size_t maxLength) {
    std::string out;
    size_t count = 0;
    for (const auto& g : graphemes(text)) {
        if (count == maxLength) break;
        out += allowed(g) ? toUtf8(g) : std::string("_");
        ++count;
    }
    return out;
}

} // namespace

bool ProfileNameHelper::isValid(std::string_view name) {
    if (name.empty()) return false;
    auto chars = graphemes(name);
    if (chars.empty() || chars.size() > maxLength) return false;
    for (const auto& g : chars)
        if (!allowed(g)) return false;
    return true;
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
