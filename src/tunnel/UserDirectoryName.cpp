#include "tunnel/UserDirectoryName.h"

#include "ipc/ProfileNameHelper.h"
#include "ipc/UnicodeText.h"

#include <algorithm>

namespace tessaron {

namespace {

bool keepsItsName(std::string_view user) {
    // "" and "." or ".." would name the users directory itself or the one above.
    if (user.empty() || user == "." || user == "..") return false;
    // Asked at every request. ASCII letters, digits, "_", "-" and "." are
    // each a character of their own that the rule keeps; the same answer
    // without splitting the text.
    if (std::all_of(user.begin(), user.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.';
        }))
        return true;
    for (const std::string& c : userPerceivedCharacters(user))
        if (c != "." && !ProfileNameHelper::isStoredName(c)) return false;
    return true;
}

} // namespace

std::string userDirectoryName(std::string_view user) {
    if (keepsItsName(user)) return std::string(user);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "%";
    out.reserve(1 + 2 * user.size());
    for (const char c : user) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

} // namespace tessaron
