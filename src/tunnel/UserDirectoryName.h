#pragma once
#include <string>
#include <string_view>

namespace tessaron {

// The name of an account's directory in the profile store. A name made only
// of letters, numbers, "_", "." and "-" (and not "." or "..") is its own
// directory name, as it always was. Any other name becomes "%" followed by
// the lower-case hex of its UTF-8 bytes: no name of the first kind holds a
// "%", and the hex tells every other name apart, so no two accounts ever
// share a directory.
std::string userDirectoryName(std::string_view user);

} // namespace tessaron
