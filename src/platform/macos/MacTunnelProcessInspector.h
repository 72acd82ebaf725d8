#pragma once
#include "platform/CommandRunner.h"
#include "platform/TunnelProcessInspector.h"

#include <string_view>

namespace tessaron::platform {

// wireguard-go on macOS takes the bare prefix "utun", lets the system pick
// the number and writes the name it got into the file WG_TUN_NAME_FILE
// names; nothing else tells it. A process is known again by the state,
// start time and executable that ps prints for it.
class MacTunnelProcessInspector final : public TunnelProcessInspector {
public:
    static constexpr std::string_view ps = "/bin/ps";

    explicit MacTunnelProcessInspector(CommandRunner& runner);

    std::string launchArgument(const std::string& interfacePrefix) const override;
    std::optional<std::string> attachedInterface(pid_t pid) const override;
    std::optional<ProcessIdentity> identity(pid_t pid) const override;
    std::vector<pid_t> allProcesses() const override;
    std::optional<std::string> startEnvironment(pid_t pid, const std::string& name) const override;

    // The identity in ps's line "STATE  DAY MONTH DATE HH:MM:SS YEAR  EXECUTABLE"
    // (the columns stat, lstart and comm without headers); none for an empty
    // printout, a zombie, or a line of another shape.
    static std::optional<ProcessIdentity> identityFromPs(std::string_view printout);
    // The value of name in ps's "command -E" line, the command followed by
    // the start environment, blank-separated. A value may hold blanks (the
    // data directory does), so it ends only where the next NAME= entry begins.
    static std::optional<std::string> environmentEntryFromPs(std::string_view printout, const std::string& name);

private:
    CommandRunner& runner_;
};

} // namespace tessaron::platform
