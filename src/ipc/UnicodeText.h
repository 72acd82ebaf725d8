#pragma once
// UTF-8 text rules shared by both programs. Invalid sequences never make any
// of these fail: they count as neither space nor letter.
#include <unicode/uversion.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class BreakIterator;
class UnicodeString;
U_NAMESPACE_END

namespace tessaron {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD, so the
// result is always valid UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

bool isValidUtf8(std::string_view text);

// Trims spaces, tabs and the other Unicode space separators at both ends;
// line-break characters stay.
std::string_view trimSpaces(std::string_view text);

// Trims white space and line ends at both ends: tab, LF, VT, FF, CR, NEL and
// every Unicode space, line and paragraph separator.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// True when the text holds nothing but white space and line breaks.
bool isBlank(std::string_view text);

// Unicode lower-casing, independent of any locale.
std::string lowercased(std::string_view text);

// Unicode normalisation form C; names are compared and sorted in this form.
std::string normalizedNfc(std::string_view text);

// The calling thread's character break iterator (extended grapheme
// clusters), set to text; null when ICU has no break data. Creating one per
// call costs more than everything else done with it, so each thread keeps one
// and resets it. text must outlive the iteration, and the iteration must end
// before the thread calls this again.
icu::BreakIterator* characterBreaks(const icu::UnicodeString& text);

// The text cut into user-perceived characters (extended grapheme clusters).
std::vector<std::string> userPerceivedCharacters(std::string_view text);
size_t characterCount(std::string_view text);

// At most the first n user-perceived characters.
std::string prefixCharacters(std::string_view text, size_t n);

} // namespace tessaron
