#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ipc/UnicodeText.h"

namespace tessaron {

// The text rules of profile text, shared by the validator, the profile
// parser and the address-conflict readers.

// Cuts profile text into lines at every line feed; a carriage return just
// before it belongs to the line end (CR LF, as Windows saves text), as
// WireGuard's own tools read it. A lone carriage return is no line end and
// stays in its line. Empty pieces between consecutive line ends are kept.
std::vector<std::string_view> profileLines(std::string_view text);

// A line without its comment: "#" and all after it are no part of any line,
// whatever stands before them, as wg and wg-quick read a profile.
std::string_view withoutComment(std::string_view line);

// The items of the profile's AllowedIPs lines, and of its first Address line:
// a line counts when its lower-cased text, without its comment, begins with
// the key word and holds an "="; its value is cut at "," (an Address value
// also at spaces and tabs, as wg-quick reads it), each piece trimmed, empty
// pieces dropped.
std::vector<std::string> allowedIpsItems(std::string_view text);
std::vector<std::string> addressItems(std::string_view text);

} // namespace tessaron
