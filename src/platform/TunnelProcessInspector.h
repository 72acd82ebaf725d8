#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

// What identifies one running process across a restart of the daemon: its
// executable and its start, so that a recycled process id never matches.
struct ProcessIdentity {
    std::string executable;
    std::string start;
    bool operator==(const ProcessIdentity&) const = default;
};

// How this platform's wireguard-go is told and reports which interface it
// created, and how a running process is recognised again.
class TunnelProcessInspector {
public:
    virtual ~TunnelProcessInspector() = default;

    // The single argument wireguard-go is started with, from the tunnel
    // interface prefix.
    virtual std::string launchArgument(const std::string& interfacePrefix) const = 0;

    // The interface the process has attached, when the platform can see it
    // without the process's help; otherwise none, and the name file decides.
    virtual std::optional<std::string> attachedInterface(pid_t pid) const = 0;

    // None when no such process runs (a zombie included).
    virtual std::optional<ProcessIdentity> identity(pid_t pid) const = 0;

    // Every process running now.
    virtual std::vector<pid_t> allProcesses() const = 0;
    // The value of name in the environment the process was started with.
    virtual std::optional<std::string> startEnvironment(pid_t pid, const std::string& name) const = 0;
};

} // namespace tessaron::platform
