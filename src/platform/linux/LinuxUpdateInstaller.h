#pragma once
#include <string>

#include "platform/JobRunner.h"
#include "platform/UpdateInstaller.h"

namespace tessaron::platform {

struct LinuxUpdateInstallerPaths {
    // Present exactly when systemd runs as PID 1.
    std::string systemdMarker = "/run/systemd/system";
    std::string systemdRun = "/usr/bin/systemd-run";
    std::string setsid = "/usr/bin/setsid";
    std::string bash = "/bin/bash";
    std::string dpkg = "/usr/bin/dpkg";
};

// The Debian package run by a one-shot script: a transient systemd service
// when systemd manages the machine, otherwise a process in a session of its
// own. Either way the job outlives the daemon, which the package's
// installation may stop and replace.
class LinuxUpdateInstaller final : public UpdateInstaller {
public:
    using Paths = LinuxUpdateInstallerPaths;

    explicit LinuxUpdateInstaller(JobRunner& runner, Paths paths = {});

    std::string packageFileName(const std::string& version) const override;
    int launchDetachedInstall(const InstallJob& job) override;

    static std::string installScript(const std::string& version, const std::string& logPath,
                                     const std::string& pkgPath, const std::string& scriptPath,
                                     const std::string& dpkgPath);

private:
    JobRunner& runner_;
    const Paths paths_;
};

} // namespace tessaron::platform
