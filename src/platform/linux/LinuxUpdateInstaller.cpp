/*
 * Writes a one-shot bash script and starts it detached. The script installs the package with dpkg
 * -i and appends the output and exit code to install.log in the updates directory. It then deletes
 * the package and itself. The script is started as a transient systemd unit when the systemd
 * marker directory exists, otherwise with setsid --fork.
 */
#include "platform/linux/LinuxUpdateInstaller.h"

#include <sys/stat.h>

#include "platform/AtomicFile.h"

namespace tessaron::platform {

namespace {

// Double quotes keep paths with spaces as one word for bash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool isDirectory(const std::string& path) {
    struct stat st {};
    // lstat means a symlink at the marker path does not count as the directory.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

LinuxUpdateInstaller::LinuxUpdateInstaller(JobRunner& runner, Paths paths)
    : runner_(runner), paths_(std::move(paths)) {}

std::string LinuxUpdateInstaller::packageFileName(const std::string& version) const {
    return "Tessaron-" + version + ".deb";
}

std::string LinuxUpdateInstaller::installScript(const std::string& version, const std::string& logPath,
                                                const std::string& pkgPath, const std::string& scriptPath,
                                                const std::string& dpkgPath) {
    const std::string log = quoted(logPath);
    // The script always exits 0; dpkg's result is only recorded in the log as "installer exit=rc".
    return "#!/bin/bash\n"
           "# One-shot Tessaron updater \u2014 installs the verified package, then removes itself.\n"
           "echo \"=== Tessaron update to " + version + " at $(date) ===\" >> " + log + "\n" +
           dpkgPath + " -i " + quoted(pkgPath) + " >> " + log + " 2>&1\n" +
           "rc=$?\n"
           "echo \"installer exit=$rc\" >> " + log + "\n" +
           "/bin/rm -f " + quoted(pkgPath) + " " + quoted(scriptPath) + "\n" +
           "exit 0";
}

int LinuxUpdateInstaller::launchDetachedInstall(const InstallJob& job) {
    const std::string label = jobLabel(job.unixTime);
    const std::string scriptPath = job.updatesDirectory + "/" + scriptName(job.unixTime);
    const std::string logPath = job.updatesDirectory + "/install.log";

    // Created with its final mode, whatever the umask.
    writeFileAtomic(scriptPath, installScript(job.version, logPath, job.packagePath, scriptPath, paths_.dpkg), 0755);
    if (isDirectory(paths_.systemdMarker)) {
        // A service of its own, outside the daemon's unit, so that stopping
        // the daemon during the installation leaves the job running.
        return runner_.run(paths_.systemdRun, {"--unit=" + label, "--description=Tessaron update to " + job.version,
                                               "--collect", "--quiet", paths_.bash, scriptPath});
    }
    // setsid forks the script into a new session and returns at once.
    return runner_.run(paths_.setsid, {"--fork", paths_.bash, scriptPath});
}

} // namespace tessaron::platform
