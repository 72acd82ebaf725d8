#include "platform/InstalledLayout.h"

namespace tessaron::platform {

// Debian's own package is the last resort; a locally built one comes first.
// The package puts the example settings among its documentation.
const InstalledLayout& linuxInstalledLayout() {
    static const InstalledLayout layout{"/var/lib/tessaron", "/var/run/tessaron.sock",
                                        {"/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"},
                                        "/usr/share/doc/tessaron/appsettings.json.example"};
    return layout;
}

} // namespace tessaron::platform
