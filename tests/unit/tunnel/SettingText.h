/*
 * Turns one interface setting into the line the recording fakes write, so tests compare recorded
 * settings as plain strings.
 */
#pragma once
#include "platform/NetworkConfigurator.h"

#include <string>

namespace tessaron::testing {

// One interface setting as the recording fakes write it: "route utun7 10.0.0.0/24".
inline std::string describe(const std::string& iface, const platform::InterfaceSetting& setting) {
    using Kind = platform::InterfaceSetting::Kind;
    switch (setting.kind) {
    case Kind::address: return "address " + iface + " " + setting.item.text;
    case Kind::mtu: return "mtu " + iface + " " + std::to_string(setting.mtu);
    case Kind::up: return "up " + iface;
    case Kind::route: return "route " + iface + " " + setting.item.text;
    // A host route names only its address, not the interface.
    case Kind::hostRoute: return "host " + setting.item.address;
    }
    // Reached only for a kind no case matches; the line is then empty.
    return {};
}

} // namespace tessaron::testing
