#pragma once
// Small UTF-8 text helpers for texts that come from files and from the network
// (tunnel/ProfileText.h has the lossy decoding and the trimming of spaces).
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::text {

// Trims white space and line ends at both ends: tab, LF, VT, FF, CR, NEL and
// every Unicode space, line and paragraph separator.
std::string trimWhitespaceAndNewlines(std::string_view s);

bool isValidUtf8(std::string_view s);

// At most the first n code points.
std::string prefixCodePoints(std::string_view s, std::size_t n);

} // namespace tessaron::text
