#pragma once
// When two account names name the same account. On Linux names are
// case-sensitive: "alice" and "Alice" are two accounts. On macOS they are
// not, so names are compared lower-cased.
#include <string_view>

namespace tessaron::platform {

bool sameAccountNameExact(std::string_view a, std::string_view b);
bool sameAccountNameIgnoringCase(std::string_view a, std::string_view b);

inline bool sameAccountName(std::string_view a, std::string_view b) {
#if defined(__APPLE__)
    return sameAccountNameIgnoringCase(a, b);
#else
    return sameAccountNameExact(a, b);
#endif
}

} // namespace tessaron::platform
