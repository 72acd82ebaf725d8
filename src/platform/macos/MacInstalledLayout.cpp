#include "platform/InstalledLayout.h"

namespace tessaron::platform {

// Homebrew's prefix on Apple silicon, then its prefix on Intel machines.
const InstalledLayout& macInstalledLayout() {
    static const InstalledLayout layout{"/Library/Application Support/Tessaron", "/var/run/tessaron.sock",
                                        {"/opt/homebrew/bin/wireguard-go", "/usr/local/bin/wireguard-go"},
                                        "appsettings.json.example"};
    return layout;
}

} // namespace tessaron::platform
