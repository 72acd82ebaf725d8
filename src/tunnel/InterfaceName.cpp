/*
 * Accepts only the tunnel prefix followed by decimal digits, within the kernel's name length.
 */
#include "tunnel/InterfaceName.h"

namespace tessaron {

bool isTunnelInterfaceName(std::string_view name) {
    constexpr size_t maxLength = 15; // IFNAMSIZ less the terminating NUL
    // Also refuses the prefix alone, so "utun" fails and "utun0" passes.
    if (name.size() <= kTunnelInterfacePrefix.size() || name.size() > maxLength) return false;
    if (name.substr(0, kTunnelInterfacePrefix.size()) != kTunnelInterfacePrefix) return false;
    for (char c : name.substr(kTunnelInterfacePrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace tessaron
