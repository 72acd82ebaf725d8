// The update job on both platforms: the macOS script and launchd job file
// byte for byte, the Linux script and how its job is started, and the file
// modes, with a recording stand-in for launchctl, systemd-run and setsid.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "RecordingJobRunner.h"
#include "platform/linux/LinuxUpdateInstaller.h"
#include "platform/macos/MacUpdateInstaller.h"

namespace tessaron {
namespace {

using test::RecordingJobRunner;
using Call = RecordingJobRunner::Call;

// Owns a fresh directory under /tmp for the life of one test. The constructor creates it with
// mkdtemp and the destructor deletes it with everything inside, so each test writes into a
// directory of its own.
class Dir {
public:
    Dir() {
        // The pattern has to be a writable array because mkdtemp overwrites the trailing XXXXXX in
        // place with the characters that make the name unique.
        char pattern[] = "/tmp/tessaron-update-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Dir() {
        std::error_code ignored;
        // This is the error_code overload, so a failed removal is ignored rather than thrown out
        // of a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the whole file in binary mode, so the scripts and job files can be compared byte for byte.
// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the permission, setuid, setgid and sticky bits; the mask 07777 drops the file-type bits.
// It returns 0 when stat fails, so a missing file fails the mode checks instead of passing them.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fixed job number that the installer puts into the script name, the job label and the job file
// name, for example run-update-1740816930.sh.
constexpr long long T = 1740816930;

// The directory contains a space, so every path in the expected script is wrapped in double
// quotes, and the text must match exactly.
TEST(MacUpdateInstaller, ScriptAndJobFileAreExact) {
    const std::string dir = "/Library/Application Support/Tessaron/updates";
    const std::string label = "com.kestrom.tessaron.update.1740816930";
    const std::string script = platform::MacUpdateInstaller::installScript(
        "1.12.0", dir + "/install.log", dir + "/Tessaron-1.12.0.pkg", label,
        "/Library/LaunchDaemons/" + label + ".plist", dir + "/run-update-1740816930.sh");
    // The script appends to the log, runs installer, and logs its exit code. It then unloads its
    // own job, deletes the job file, the package and itself, and exits 0 whatever installer
    // returned.
    EXPECT_EQ(script,
              "#!/bin/bash\n"
              "# One-shot Tessaron updater \u2014 installs the verified pkg, then removes itself.\n"
              "echo \"=== Tessaron update to 1.12.0 at $(date) ===\" >> "
              "\"/Library/Application Support/Tessaron/updates/install.log\"\n"
              "/usr/sbin/installer -pkg \"/Library/Application Support/Tessaron/updates/Tessaron-1.12.0.pkg\" "
              "-target / >> \"/Library/Application Support/Tessaron/updates/install.log\" 2>&1\n"
              "rc=$?\n"
              "echo \"installer exit=$rc\" >> \"/Library/Application Support/Tessaron/updates/install.log\"\n"
              "/bin/launchctl bootout system/com.kestrom.tessaron.update.1740816930 2>/dev/null\n"
              "/bin/rm -f \"/Library/LaunchDaemons/com.kestrom.tessaron.update.1740816930.plist\" "
              "\"/Library/Application Support/Tessaron/updates/Tessaron-1.12.0.pkg\" "
              "\"/Library/Application Support/Tessaron/updates/run-update-1740816930.sh\"\n"
              "exit 0");

    // The job file runs the script through /bin/bash as soon as it is loaded, under the same label
    // that the script later boots out.
    EXPECT_EQ(platform::MacUpdateInstaller::jobFile(label, dir + "/run-update-1740816930.sh"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key><string>com.kestrom.tessaron.update.1740816930</string>\n"
              "    <key>ProgramArguments</key><array><string>/bin/bash</string>"
              "<string>/Library/Application Support/Tessaron/updates/run-update-1740816930.sh</string></array>\n"
              "    <key>RunAtLoad</key><true/>\n"
              "</dict>\n"
              "</plist>");
}

TEST(MacUpdateInstaller, WritesBothFilesWithTheirModesAndBootstrapsTheJob) {
    Dir updates, daemons;
    RecordingJobRunner launchctl;
    // The installer gets the recording runner, a temporary daemons directory and the launchctl
    // path, so the job file lands in the test directory and no real launchctl runs.
    platform::MacUpdateInstaller installer(launchctl, {daemons.path(), "/bin/launchctl"});
    const std::string pkg = updates.file(installer.packageFileName("1.12.0"));
    EXPECT_EQ(pkg, updates.path() + "/Tessaron-1.12.0.pkg");

    // Under umask 077, files created with default modes would get no group or other bits, so
    // seeing 0755 and 0644 shows that the installer sets the modes itself. The old mask is put
    // back straight after the call so later tests see it.
    const mode_t previous = ::umask(077); // the modes hold whatever the umask
    const int status = installer.launchDetachedInstall({updates.path(), pkg, "1.12.0", T});
    ::umask(previous);
    EXPECT_EQ(status, 0);

    const std::string label = "com.kestrom.tessaron.update.1740816930";
    const std::string script = updates.file("run-update-1740816930.sh");
    const std::string plist = daemons.file(label + ".plist");
    // The written script must equal installScript built from the paths the launch derived: the log
    // and the script in the updates directory, and the job file in the daemons directory.
    EXPECT_EQ(read(script), platform::MacUpdateInstaller::installScript(
                                "1.12.0", updates.file("install.log"), pkg, label, plist, script));
    EXPECT_EQ(read(plist), platform::MacUpdateInstaller::jobFile(label, script));
    EXPECT_EQ(modeOf(script), 0755u);
    EXPECT_EQ(modeOf(plist), 0644u);
    // Exactly one call is expected, which bootstraps the job file into the system domain.
    EXPECT_EQ(launchctl.calls(), (std::vector<Call>{{"/bin/launchctl", {"bootstrap", "system", plist}}}));
}

// A nonzero launchctl status is returned as it is. A launchctl that cannot start is thrown as a
// system_error with its errno. In both cases the script and the job file stay on disk.
TEST(MacUpdateInstaller, AFailedLaunchLeavesItsFiles) {
    Dir updates, daemons;
    RecordingJobRunner launchctl;
    platform::MacUpdateInstaller installer(launchctl, {daemons.path(), "/bin/launchctl"});
    launchctl.answer(5);
    EXPECT_EQ(installer.launchDetachedInstall({updates.path(), updates.file("Tessaron-2.pkg"), "2", T}), 5);
    launchctl.failToStart(ENOENT);
    try {
        // T + 1 gives the second launch its own script, label and job file, so both sets of files
        // can be checked afterwards.
        installer.launchDetachedInstall({updates.path(), updates.file("Tessaron-2.pkg"), "2", T + 1});
        ADD_FAILURE() << "a launchctl that cannot start is an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    for (long long t : {T, T + 1}) {
        EXPECT_TRUE(std::filesystem::exists(updates.file("run-update-" + std::to_string(t) + ".sh")));
        EXPECT_TRUE(std::filesystem::exists(daemons.file("com.kestrom.tessaron.update." + std::to_string(t) + ".plist")));
    }
}

// Like the macOS script, but it runs dpkg -i, and there is no job file to delete: it removes only
// the package and itself.
TEST(LinuxUpdateInstaller, ScriptInstallsTheDebianPackageThenRemovesItself) {
    const std::string dir = "/var/lib/tessaron/updates";
    EXPECT_EQ(platform::LinuxUpdateInstaller::installScript("1.12.0", dir + "/install.log",
                                                            dir + "/Tessaron-1.12.0.deb",
                                                            dir + "/run-update-1740816930.sh", "/usr/bin/dpkg"),
              "#!/bin/bash\n"
              "# One-shot Tessaron updater \u2014 installs the verified package, then removes itself.\n"
              "echo \"=== Tessaron update to 1.12.0 at $(date) ===\" >> \"/var/lib/tessaron/updates/install.log\"\n"
              "/usr/bin/dpkg -i \"/var/lib/tessaron/updates/Tessaron-1.12.0.deb\" >> "
              "\"/var/lib/tessaron/updates/install.log\" 2>&1\n"
              "rc=$?\n"
              "echo \"installer exit=$rc\" >> \"/var/lib/tessaron/updates/install.log\"\n"
              "/bin/rm -f \"/var/lib/tessaron/updates/Tessaron-1.12.0.deb\" "
              "\"/var/lib/tessaron/updates/run-update-1740816930.sh\"\n"
              "exit 0");
}

// When the systemd marker path exists, the job starts as a systemd-run unit named by the job
// label. Otherwise setsid --fork runs the script in a session of its own.
TEST(LinuxUpdateInstaller, StartsTheJobThroughSystemdWhenItRunsElseInASessionOfItsOwn) {
    Dir updates;
    // Only the "systemd" directory is created, so the first case finds its marker and the "absent"
    // path of the second case does not exist.
    std::filesystem::create_directory(updates.file("systemd"));
    struct Case {
        const char* name;
        std::string marker;
        std::vector<Call> calls;
    };
    const std::string script = updates.file("run-update-1740816930.sh");
    const Case cases[] = {
        {"systemd",
         updates.file("systemd"),
         {{"/usr/bin/systemd-run",
           {"--unit=com.kestrom.tessaron.update.1740816930", "--description=Tessaron update to 1.12.0", "--collect",
            "--quiet", "/bin/bash", script}}}},
        {"no systemd", updates.file("absent"), {{"/usr/bin/setsid", {"--fork", "/bin/bash", script}}}},
    };
    // Each case gets a fresh runner and installer, so recorded calls do not carry over. The same
    // script path is written again in each case.
    for (const auto& c : cases) {
        RecordingJobRunner runner;
        // Every path except the marker keeps its default, which includes the dpkg path that the
        // expected script uses.
        platform::LinuxUpdateInstaller::Paths paths;
        paths.systemdMarker = c.marker;
        platform::LinuxUpdateInstaller installer(runner, paths);
        const std::string pkg = updates.file(installer.packageFileName("1.12.0"));
        EXPECT_EQ(pkg, updates.path() + "/Tessaron-1.12.0.deb") << c.name;
        EXPECT_EQ(installer.launchDetachedInstall({updates.path(), pkg, "1.12.0", T}), 0) << c.name;
        EXPECT_EQ(runner.calls(), c.calls) << c.name;
        EXPECT_EQ(read(script), platform::LinuxUpdateInstaller::installScript(
                                    "1.12.0", updates.file("install.log"), pkg, script, "/usr/bin/dpkg"))
            << c.name;
        EXPECT_EQ(modeOf(script), 0755u) << c.name;
    }
}

// scriptName appends T between "run-update-" and ".sh". isScriptName accepts any text between that
// exact prefix and suffix, including an empty one or one that is not a number. It rejects other
// suffixes, trailing text, a change of case and leading characters.
TEST(UpdateInstaller, ScriptNames) {
    EXPECT_EQ(platform::UpdateInstaller::scriptName(T), "run-update-1740816930.sh");
    for (const char* name : {"run-update-1.sh", "run-update-.sh", "run-update-x.y.sh"})
        EXPECT_TRUE(platform::UpdateInstaller::isScriptName(name)) << name;
    for (const char* name : {"run-update-2.txt", "run-update-1.sh.bak", "Run-update-1.sh", "xrun-update-1.sh",
                             "Tessaron-1.12.pkg", "install.log"})
        EXPECT_FALSE(platform::UpdateInstaller::isScriptName(name)) << name;
}

} // namespace
} // namespace tessaron
