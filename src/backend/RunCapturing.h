#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaron {

// Runs path (absolute, never through a shell) with args and returns its
// standard output as UTF-8 text, invalid sequences replaced by U+FFFD. A
// program still running at the time-out is ended, and what it wrote until
// then is the result. Of more than keepLast bytes of output only the last
// keepLast are the result. One that cannot be started gives "[unavailable: "
// and the reason "]". Never fails outward; the exit status is not looked at.
std::string runCapturing(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, std::size_t keepLast = SIZE_MAX);

} // namespace tessaron
