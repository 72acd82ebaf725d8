#pragma once
// Small UTF-8 text helpers for texts that come from files and from the network.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::text {

// Trims white space and line ends at both ends: tab, LF, VT, FF, CR, NEL and
// every Unicode space, line and paragraph separator.
std::string trimWhitespaceAndNewlines(std::string_view s);

// Trims tab and Unicode space separators at both ends; line ends stay.
std::string trimSpacesAndTabs(std::string_view s);

bool isValidUtf8(std::string_view s);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// At most the first n code points.
std::string prefixCodePoints(std::string_view s, std::size_t n);

} // namespace tessaron::text
