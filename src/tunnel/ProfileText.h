#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// The text rules shared by everything that reads profile text: the validator,
// the profile parser and the address-conflict readers.

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD, so the
// result is always valid UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

// Cuts profile text into lines at every line feed that is a character of its
// own: CR LF counts as one character and is no break, nor is a lone CR. Empty
// pieces between consecutive breaks are kept.
std::vector<std::string_view> profileLines(std::string_view text);

// Trims spaces, tabs and the other Unicode space separators at both ends;
// line-break characters stay.
std::string_view trimSpaces(std::string_view text);

// True when the text holds nothing but white space and line breaks.
bool isBlank(std::string_view text);

// Unicode lower-casing, independent of any locale.
std::string lowercased(std::string_view text);

// Unicode normalisation form C; names are compared and sorted in this form.
std::string normalizedNfc(std::string_view text);

// The text cut into user-perceived characters (extended grapheme clusters).
std::vector<std::string> userPerceivedCharacters(std::string_view text);

// The items of the profile's AllowedIPs lines, and of its first Address line:
// a line counts when its lower-cased text begins with the key word and it
// holds an "="; its value is cut at ",", each piece trimmed, empty pieces
// dropped.
std::vector<std::string> allowedIpsItems(std::string_view text);
std::vector<std::string> addressItems(std::string_view text);

} // namespace tessaron
