/*
 * Pulls the manual-entry key out of an otpauth URI. The whole text is first checked to be a
 * well-formed URI reference. Then the query before any fragment is split at "&" into items. Each
 * item's name is percent-decoded and compared with "secret", and the first match's value is
 * decoded and returned.
 */
#include "app/core/QRCode.h"

#include <unicode/utf8.h>

namespace tessaron {

namespace {

// Gives the digit's value from 0 to 15, or -1 for any other character, which the callers treat as
// a failed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUriCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                                            // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':              // general delimiters
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':   // sub-delimiters
    case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// The text is a URI reference: only URI characters, every "%" starting an
// escape of two hexadecimal digits.
bool parsesAsUri(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // A "%" needs two more characters before the end: in "a%4", i + 2 equals the size, so
            // the text is refused.
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            i += 2;
        } else if (!isUriCharacter(text[i])) {
            return false;
        }
    }
    return true;
}

bool isValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Absent when the decoded bytes are not UTF-8 text.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Each "%" here has two hexadecimal digits after it. The whole URI passed parsesAsUri,
            // and neither "&" nor "=", where items are cut, can sit inside an escape. For example,
            // "%41" becomes 4*16+1 = 65.
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> QRCode::secret(std::string_view uri) {
    if (!parsesAsUri(uri)) return std::nullopt;
    // The query ends at the fragment; a "?" inside the fragment starts none.
    const std::string_view beforeFragment = uri.substr(0, uri.find('#'));
    const size_t question = beforeFragment.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view query = beforeFragment.substr(question + 1);
    if (query.empty()) return std::nullopt;

    // The <= lets a trailing "&" yield one last empty item. After the final item, end is the
    // query's size and start moves past it, which ends the loop. For "issuer=A&secret=B", the
    // second item matches and "B" is returned.
    for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        // With no "=", the whole item is the name. A name that does not decode to UTF-8 simply
        // does not match.
        const auto name = percentDecoded(item.substr(0, equals));
        if (name && *name == "secret") {
            if (equals == std::string_view::npos) return std::nullopt;
            return percentDecoded(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace tessaron
