#pragma once
#include <string>
#include <string_view>

namespace tessaron {

// Every tunnel interface's name starts with this prefix.
inline constexpr std::string_view kTunnelInterfacePrefix = "utun";

// A tunnel interface name as wireguard-go reports it: the prefix and a
// number, short enough for the kernel. Names read from files, the process
// table or markers pass this before they become paths or arguments.
bool isTunnelInterfaceName(std::string_view name);

} // namespace tessaron
