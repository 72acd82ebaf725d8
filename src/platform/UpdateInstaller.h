#pragma once
// Hands a downloaded, verified package to the system installer in a one-shot
// job that runs detached from the daemon, so that the installation may stop
// and replace the daemon itself.
#include <string>

namespace tessaron::platform {

struct InstallJob {
    std::string updatesDirectory; // holds the package, the script and "install.log"
    std::string packagePath;      // verified; in updatesDirectory
    std::string version;          // dotted-numeric
    long long unixTime = 0;       // names the job and its script
};

class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;

    // The package's file name in the updates directory.
    virtual std::string packageFileName(const std::string& version) const = 0;

    // Writes the job's files and starts the job. Gives the exit status of the
    // program that started it (0: started). Throws std::system_error when a
    // file cannot be written or that program cannot be started; the files
    // already written then stay.
    virtual int launchDetachedInstall(const InstallJob& job) = 0;

    // "run-update-" + T + ".sh": the name of every job's script, removed at
    // the next start if a job never ran to its end.
    static std::string scriptName(long long unixTime);
    static bool isScriptName(const std::string& name);
    static std::string jobLabel(long long unixTime);
};

} // namespace tessaron::platform
