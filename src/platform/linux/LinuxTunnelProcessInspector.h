#pragma once
#include "platform/TunnelProcessInspector.h"

#include <string_view>

namespace tessaron::platform {

// Debian's wireguard-go takes the interface name as its argument and ignores
// the name file; "%d" lets the kernel pick a free number, and the chosen name
// is read back from the "iff:" line of the process's /dev/net/tun descriptor.
class LinuxTunnelProcessInspector final : public TunnelProcessInspector {
public:
    std::string launchArgument(const std::string& interfacePrefix) const override;
    std::optional<std::string> attachedInterface(pid_t pid) const override;
    std::optional<ProcessIdentity> identity(pid_t pid) const override;

    // The interface named by the last "iff:" line of a tun descriptor's
    // fdinfo, without the blanks before it; none when no such line names one.
    static std::optional<std::string> interfaceInFdinfo(std::string_view fdinfo);
    std::vector<pid_t> allProcesses() const override;
    std::optional<std::string> startEnvironment(pid_t pid, const std::string& name) const override;
};

} // namespace tessaron::platform
