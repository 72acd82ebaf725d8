#pragma once
#include <string>

#include "platform/JobRunner.h"
#include "platform/UpdateInstaller.h"

namespace tessaron::platform {

struct MacUpdateInstallerPaths {
    std::string launchDaemons = "/Library/LaunchDaemons";
    std::string launchctl = "/bin/launchctl";
};

// The installer package run by a launchd job that loads at once, runs the
// system installer, unloads itself and removes its files.
class MacUpdateInstaller final : public UpdateInstaller {
public:
    using Paths = MacUpdateInstallerPaths;

    explicit MacUpdateInstaller(JobRunner& runner, Paths paths = {});

    std::string packageFileName(const std::string& version) const override;
    int launchDetachedInstall(const InstallJob& job) override;

    static std::string installScript(const std::string& version, const std::string& logPath,
                                     const std::string& pkgPath, const std::string& label,
                                     const std::string& plistPath, const std::string& scriptPath);
    static std::string jobFile(const std::string& label, const std::string& scriptPath);

private:
    JobRunner& runner_;
    const Paths paths_;
};

} // namespace tessaron::platform
