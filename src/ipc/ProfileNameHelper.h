#pragma once
#include <string>
#include <string_view>

namespace tessaron {

// The one rule for profile names, shared by the daemon and the app: 1 to 50
// user-perceived characters, each a Unicode letter or number, "_" or "-".
struct ProfileNameHelper {
    static constexpr size_t maxLength = 50;

    static bool isValid(std::string_view name);
    // The same rule applied character by character, without the shortcut
    // isValid takes for ASCII; the two always agree.
    static bool isValidByCharacters(std::string_view name);

    // Proposes a profile name from a file name: the extension dropped, every
    // other character replaced by "_", cut to 50 characters. May be empty.
    static std::string sanitize(std::string_view fileName);

    // Every character outside the rule replaced by "_", cut to 50 characters.
    // The result is empty or valid.
    static std::string replaceDisallowed(std::string_view text);
};

} // namespace tessaron
