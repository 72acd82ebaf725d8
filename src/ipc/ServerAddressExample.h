#pragma once
#include <string>
#include <string_view>

namespace tessaron {

// The server name both programs show as an example of a usable address: the
// daemon in its refusal, the app in its server-address window. A reserved
// name, so it can never reach a real server.
inline constexpr std::string_view exampleServerName = "vpn.example.com";

// The daemon's answer to an address it cannot use.
inline std::string invalidServerAddressText() {
    return "Enter a valid server address, for example " + std::string(exampleServerName);
}

} // namespace tessaron
