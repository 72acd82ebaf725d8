#pragma once
#include <string>

namespace tessaron::platform {

// This machine's host name; "" when it cannot be read.
std::string hostName();

// The operating system's name and version as one line of text.
std::string operatingSystemVersion();

} // namespace tessaron::platform
