/*
 * Reads the host name into a zeroed buffer, passing one byte less so it stays terminated.
 */
#include "platform/HostInfo.h"

#include <unistd.h>

#include <climits>

namespace tessaron::platform {

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace tessaron::platform
