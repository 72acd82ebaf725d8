#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron {

// The text without spaces (any Unicode space separator) and tabs at either
// end. Line breaks stay.
std::string trimSpacesAndTabs(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
size_t characterCount(std::string_view text);

} // namespace tessaron
