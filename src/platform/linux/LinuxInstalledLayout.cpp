#include "platform/InstalledLayout.h"

namespace tessaron::platform {

// Debian's own package is the last resort; a locally built one comes first.
const InstalledLayout& linuxInstalledLayout() {
    static const InstalledLayout layout{"/var/lib/tessaron", "/var/run/tessaron.sock",
                                        {"/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"}};
    return layout;
}

} // namespace tessaron::platform
