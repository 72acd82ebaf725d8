#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

// The allow-list test every profile passes before anything else reads it:
// only the two WireGuard sections, comments and eleven directives. It looks
// at the shape of each line without its comment, never at values.
struct ConfigValidation {
    // No value when the profile is acceptable, else the reason of the first
    // refusal. text is absent when a request carried no profile.
    static std::optional<std::string> validateContent(std::optional<std::string_view> text);

    // A profile name (1 to 50 characters that satisfy the profile-name rule)
    // derived from a file name.
    static std::string sanitizeProfileName(std::string_view fileName);
};

} // namespace tessaron
