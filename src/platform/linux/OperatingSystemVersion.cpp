#include <sys/utsname.h>

#include "platform/HostInfo.h"

namespace tessaron::platform {

// The kernel's name, release and build line, as "uname -srv" prints them;
// distribution kernels name their distribution in the build line.
std::string operatingSystemVersion() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return std::string(u.sysname) + " " + u.release + " " + u.version;
}

} // namespace tessaron::platform
