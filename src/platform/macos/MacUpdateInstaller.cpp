/*
 * Installs an update package from a launchd job so that the install runs outside the daemon's own
 * process. launchDetachedInstall writes a bash script and a property list that runs it at load,
 * then bootstraps that job into the system domain. The script runs the system installer, appends
 * its output and exit code to install.log, boots the job out and deletes the script, the job file
 * and the package.
 */
#include "platform/macos/MacUpdateInstaller.h"

#include "platform/AtomicFile.h"

namespace tessaron::platform {

namespace {

// Wraps a path in double quotes so that bash keeps a path with blanks as one word.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

MacUpdateInstaller::MacUpdateInstaller(JobRunner& runner, Paths paths) : runner_(runner), paths_(std::move(paths)) {}

std::string MacUpdateInstaller::packageFileName(const std::string& version) const {
    return "Tessaron-" + version + ".pkg";
}

std::string MacUpdateInstaller::installScript(const std::string& version, const std::string& logPath,
                                              const std::string& pkgPath, const std::string& label,
                                              const std::string& plistPath, const std::string& scriptPath) {
    const std::string log = quoted(logPath);
    // The script exits 0 whatever the installer returned; the installer's code reaches only the
    // log, as a line "installer exit=N".
    return "#!/bin/bash\n"
           "# One-shot Tessaron updater \u2014 installs the verified pkg, then removes itself.\n"
           "echo \"=== Tessaron update to " + version + " at $(date) ===\" >> " + log + "\n" +
           "/usr/sbin/installer -pkg " + quoted(pkgPath) + " -target / >> " + log + " 2>&1\n" +
           "rc=$?\n"
           "echo \"installer exit=$rc\" >> " + log + "\n" +
           "/bin/launchctl bootout system/" + label + " 2>/dev/null\n" +
           "/bin/rm -f " + quoted(plistPath) + " " + quoted(pkgPath) + " " + quoted(scriptPath) + "\n" +
           "exit 0";
}

// The job is named by label, the same label the script boots out, and runs the script through
// /bin/bash.
std::string MacUpdateInstaller::jobFile(const std::string& label, const std::string& scriptPath) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key><string>" + label + "</string>\n" +
           "    <key>ProgramArguments</key><array><string>/bin/bash</string><string>" + scriptPath +
           "</string></array>\n" +
           "    <key>RunAtLoad</key><true/>\n"
           "</dict>\n"
           "</plist>";
}

// Label, script name and job file all derive from job.unixTime, so the script removes exactly the
// files this call wrote. The result is launchctl's status as the runner reports it.
int MacUpdateInstaller::launchDetachedInstall(const InstallJob& job) {
    const std::string label = jobLabel(job.unixTime);
    const std::string scriptPath = job.updatesDirectory + "/" + scriptName(job.unixTime);
    const std::string plistPath = paths_.launchDaemons + "/" + label + ".plist";
    const std::string logPath = job.updatesDirectory + "/install.log";

    // Each file is created with its final mode, whatever the umask.
    writeFileAtomic(scriptPath, installScript(job.version, logPath, job.packagePath, label, plistPath, scriptPath),
                    0755);
    writeFileAtomic(plistPath, jobFile(label, scriptPath), 0644);
    // launchd runs the script at once (RunAtLoad), detached from the daemon.
    return runner_.run(paths_.launchctl, {"bootstrap", "system", plistPath});
}

} // namespace tessaron::platform
