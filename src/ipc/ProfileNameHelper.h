#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

// The one rule for profile names, shared by the daemon and the app: 1 to 50
// user-perceived characters, each a Unicode letter or number, "_" or "-",
// none holding a code point that is invisible by default (a zero-width
// joiner, a Hangul filler, a tag or bidirectional control), so that no name
// passes for another; and at most maxBytes bytes of UTF-8.
struct ProfileNameHelper {
    static constexpr size_t maxLength = 50;
    // A file name holds at most 255 bytes, and the longest one the store makes
    // of a profile name is the name, ".conf.enc" and the 17 bytes an atomic
    // write adds to its temporary file.
    static constexpr size_t maxBytes = 255 - 9 - 17;

    static bool isValid(std::string_view name);
    // Why a new profile may not take the name, as an upload answers; none
    // when it is valid. A name refused only for its bytes is told so.
    static std::optional<std::string> refusal(std::string_view name);
    // The same rule applied character by character, without the shortcut
    // isValid takes for ASCII; the two always agree.
    static bool isValidByCharacters(std::string_view name);

    // The rule without its byte limit and without the refusal of invisible
    // code points: what a name stored before those may be. Such a name is
    // still one safe path component (no "/", ".", space or control), so it
    // keeps being listed, connected, recorded and deleted; only a name new
    // to the store must be valid.
    static bool isStoredName(std::string_view name);

    // Proposes a profile name from a file name: the extension dropped, every
    // other character replaced by "_", cut to 50 characters (and to
    // maxBytes). May be empty.
    static std::string sanitize(std::string_view fileName);

    // Every character outside the rule replaced by "_", cut to 50 characters
    // and to maxBytes. The result is empty or valid.
    static std::string replaceDisallowed(std::string_view text);
};

} // namespace tessaron
