// The updater against the test management server: version comparison, the
// check on either channel, download, verification and the launch of the
// install job (recorded, never run), failures, the one-at-a-time guard and
// the removal of stale job scripts.
#include <gmock/gmock.h>

#include <openssl/sha.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "BackendTestSupport.h"
#include "Eventually.h"
#include "Sha256Hex.h"
#include "backend/Updater.h"
#include "backend/UpdaterError.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "platform/linux/LinuxUpdateInstaller.h"
#include "unit/platform/RecordingJobRunner.h"

namespace tessaron::test {
namespace {

using test::sha256Hex;

using nlohmann::json;
using ts::Behaviour;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each char is cast to unsigned char before std::toupper, because a negative char value passed to
// it is undefined; used to give digests in upper case.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// 2025-03-01T08:15:30Z.
class FixedClock final : public Clock {
public:
    // Wall time is fixed at 1740816930 seconds, and this number turns up as the install script's
    // name, run-update-1740816930.sh.
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1740816930));
    }
    std::chrono::steady_clock::time_point steadyNow() const override { return {}; }
};

TEST(VersionComparison, PartByPart) {
    struct Case {
        const char* version;
        const char* other;
        bool greater;
    } cases[] = {
        {"1.11.17", "1.11.16", true},
        {"1.11.16", "1.11.16", false},
        {"1.11.16.0", "1.11.16", false},
        {"1.11.16", "1.11.16.0", false},
        {"1.11.16.1", "1.11.16", true},
        {"1.12", "1.11.16", true},
        {"2", "1.11.16", true},
        {"1.11.15", "1.11.16", false},
        {"1.9", "1.11", false}, // numbers, not letters
        {"1..12", "1.11.16", true}, // empty pieces are dropped
        {".1.12.", "1.11.16", true},
        {"+2", "1", true},
        {"-1", "0", false},
        {"0", "-1", true},
        {"+-2", "1", false}, // counts as 0
        {"abc", "0", false},
        {"", "0", false},
        {"...", "0", false},
        {"1.x", "1", false},
        {"99999999999999999999", "1", false}, // overflow counts as 0
        {"9223372036854775807", "9223372036854775806", true},
        {"1.12.0-beta", "1.11.16", true}, // "0-beta" counts as 0, 12 > 11 decides
    };
    for (const auto& c : cases) EXPECT_EQ(versionGreater(c.version, c.other), c.greater) << c.version << " vs " << c.other;
}

// This check is stricter than versionGreater: it allows only ASCII digits split by single dots,
// with no sign, blank or empty piece, so "1..12" compares as a version but fails here.
TEST(VersionComparison, DottedNumeric) {
    for (const char* good : {"1", "1.11.17", "0.0.0", "2", "007.1", "1.12"})
        EXPECT_TRUE(isDottedNumeric(good)) << good;
    for (const char* bad : {"", ".", "1.", ".1", "1..12", "1.12.0-beta", "1.12 ", " 1.12", "..//x", "+1", "-1",
                            "1.a", "1,2", "1.12\n", "\xd9\xa1.2" /* Arabic-Indic one */})
        EXPECT_FALSE(isDottedNumeric(bad)) << bad;
}

TEST(UpdaterErrors, Descriptions) {
    // A 64-character lower-case hex digest; each expectation shows only its first 16 characters.
    const std::string actual = "ab12cd34ef56ab78cd90ef12ab34cd56ef78ab90cd12ef34ab56cd78ef90ab12";
    std::string accented; // "e" with a combining acute accent, twenty times
    // Each "e" plus its combining accent is three bytes and one character, so 16 characters are 48
    // bytes, hence the substr(0, 16 * 3) below.
    for (int i = 0; i < 20; ++i) accented += "e\xCC\x81";
    struct Case {
        const char* name;
        UpdaterError error;
        std::string text;
    } cases[] = {
        {"bad address", UpdaterError::badUrl("not a url"), "bad download URL: \"not a url\""},
        // Server text cannot end the line or pass for another one.
        {"bad address holding a line", UpdaterError::badUrl("x\n[tessarond] ERROR forged"),
         "bad download URL: \"x\\n[tessarond] ERROR forged\""},
        {"download", UpdaterError::downloadFailed(), "download failed"},
        {"mismatch", UpdaterError::shaMismatch(upper(actual), actual),
         "SHA-256 mismatch \u2014 expected \"AB12CD34EF56AB78\"\u2026 got \"ab12cd34ef56ab78\"\u2026; update aborted"},
        {"short digest", UpdaterError::shaMismatch("abc", actual),
         "SHA-256 mismatch \u2014 expected \"abc\"\u2026 got \"ab12cd34ef56ab78\"\u2026; update aborted"},
        {"digest holding a line", UpdaterError::shaMismatch("ab\n[tessarond] x", actual),
         "SHA-256 mismatch \u2014 expected \"ab\\n[tessarond] x\"\u2026 got \"ab12cd34ef56ab78\"\u2026; update aborted"},
        {"characters, not code points", UpdaterError::shaMismatch(accented, actual),
         "SHA-256 mismatch \u2014 expected \"" + accented.substr(0, 16 * 3) + "\"\u2026 got \"ab12cd34ef56ab78\"\u2026; "
         "update aborted"},
    };
    // The expected texts quote the server's string with a newline escaped as \n, and cut each
    // digest at 16 characters followed by an ellipsis.
    for (const auto& c : cases) EXPECT_EQ(c.error.describe(), c.text) << c.name;
}

class UpdaterFixture : public BackendFixture {
protected:
    // The installer takes the RecordingJobRunner, so the install job is recorded and never run.
    UpdaterFixture() {
        platform::LinuxUpdateInstaller::Paths paths;
        // This marker points at a file the tests never create; every launch expected below goes
        // through /usr/bin/setsid.
        paths.systemdMarker = dataDir + "/no-systemd";
        installer = std::make_unique<platform::LinuxUpdateInstaller>(jobs, paths);
        makeUpdater();
    }
    // The updater is released first, while the installer, jobs and clock it was given still exist.
    ~UpdaterFixture() override { updater.reset(); }

    void makeUpdater() {
        // Each updater gets a new strand and client, the fixed clock, and the updates directory
        // that the tests below look into.
        updater = std::make_unique<Updater>(runtime.makeStrand(), makeClient(), *installer, clock, updates);
    }

    // This sets the version reply for one channel only; without a channel argument it is "stable".
    void offer(const std::string& version, const std::string& url, const std::string& sha256,
               const std::string& channel = "stable") {
        server.setVersionReply(channel, {{"version", version}, {"downloadUrl", url}, {"sha256", sha256}});
    }

    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload makes a missing directory give an empty list instead of
        // throwing.
        for (const auto& e : std::filesystem::directory_iterator(updates, ec)) names.push_back(e.path().filename());
        return names;
    }

    FixedClock clock;
    RecordingJobRunner jobs;
    std::unique_ptr<platform::LinuxUpdateInstaller> installer;
    std::string updates = dataDir + "/updates";
    std::unique_ptr<Updater> updater;
    const std::string package = "a Debian package\n";
};

// CheckResult holds newer-or-not, the reply's version, the address and the digest; a version that
// is not dotted-numeric ("1.12.0-beta", "1..12") is never newer, though it is still echoed back.
TEST_F(UpdaterFixture, CheckReadsTheVersionReply) {
    using R = Updater::CheckResult;
    const std::string sha = sha256Hex(package);
    struct Case {
        const char* name;
        json reply;
        R result;
    } cases[] = {
        {"newer", {{"version", "1.11.17"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {true, "1.11.17", "/d/p", sha}},
        {"minor", {{"version", "1.12"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {true, "1.12", "/d/p", sha}},
        {"major", {{"version", "2"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {true, "2", "/d/p", sha}},
        {"keys in any case", {{"VERSION", "2"}, {"DownloadURL", "/d/p"}, {"Sha256", sha}}, {true, "2", "/d/p", sha}},
        {"equal", {{"version", "1.11.16"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {false, "1.11.16", "/d/p", sha}},
        {"equal, longer", {{"version", "1.11.16.0"}, {"downloadUrl", "/d/p"}, {"sha256", sha}},
         {false, "1.11.16.0", "/d/p", sha}},
        {"older", {{"version", "1.10.99"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {false, "1.10.99", "/d/p", sha}},
        {"beta suffix", {{"version", "1.12.0-beta"}, {"downloadUrl", "/d/p"}, {"sha256", sha}},
         {false, "1.12.0-beta", "/d/p", sha}},
        {"trailing blank", {{"version", "1.12 "}, {"downloadUrl", "/d/p"}, {"sha256", sha}},
         {false, "1.12 ", "/d/p", sha}},
        {"dots and slash", {{"version", "..//9"}, {"downloadUrl", "/d/p"}, {"sha256", sha}},
         {false, "..//9", "/d/p", sha}},
        {"doubled dot", {{"version", "1..12"}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {false, "1..12", "/d/p", sha}},
        {"no digest", {{"version", "2"}, {"downloadUrl", "/d/p"}}, {false, "2", "/d/p", std::nullopt}},
        {"empty digest", {{"version", "2"}, {"downloadUrl", "/d/p"}, {"sha256", ""}}, {false, "2", "/d/p", ""}},
        {"empty address", {{"version", "2"}, {"downloadUrl", ""}, {"sha256", sha}}, {false, "2", "", sha}},
        {"no address", {{"version", "2"}, {"sha256", sha}}, {false, "2", std::nullopt, sha}},
        {"version a number", {{"version", 2}, {"downloadUrl", "/d/p"}, {"sha256", sha}}, {false, "", "/d/p", sha}},
        {"address a number", {{"version", "2"}, {"downloadUrl", 7}, {"sha256", sha}}, {false, "2", std::nullopt, sha}},
        {"empty object", json::object(), {false, "", std::nullopt, std::nullopt}},
    };
    // The same updater is asked again for each case; only the server's stable reply changes.
    for (const auto& c : cases) {
        server.setVersionReply("stable", c.reply);
        EXPECT_EQ(run(updater->check()), c.result) << c.name;
    }

    // When the server fails or sends no JSON, the result falls back to the running version,
    // 1.11.16, with no address or digest.
    server.script("/api/version/macos", Behaviour::respond(500, "{}"));
    EXPECT_EQ(run(updater->check()), (R{false, "1.11.16", std::nullopt, std::nullopt})) << "no reply";
    server.script("/api/version/macos", Behaviour::respond(200, "garbage", "text/plain"));
    EXPECT_EQ(run(updater->check()), (R{false, "1.11.16", std::nullopt, std::nullopt})) << "garbage";
}

// The channel goes out in lower case as a query parameter, and clearing it brings back the plain
// path, as the three recorded targets show.
TEST_F(UpdaterFixture, CheckAsksOnTheClientsChannel) {
    offer("1.11.17", "/d/stable", "aa");
    offer("1.12", "/d/beta", "bb", "beta");
    EXPECT_EQ(run(updater->check()).latest, "1.11.17");
    client->setChannel("Beta");
    EXPECT_EQ(run(updater->check()), (Updater::CheckResult{true, "1.12", "/d/beta", "bb"}));
    client->setChannel(std::nullopt);
    EXPECT_EQ(run(updater->check()).latest, "1.11.17");
    const auto sent = server.requestsTo("/api/version/macos");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/api/version/macos");
    EXPECT_EQ(sent[1].target, "/api/version/macos?channel=beta");
    EXPECT_EQ(sent[2].target, "/api/version/macos");
}

TEST_F(UpdaterFixture, DownloadsVerifiesAndLaunchesTheInstall) {
    server.addFile("/downloads/Tessaron-1.12.0.deb", package);
    struct Case {
        const char* name;
        std::string url;
        std::string sha256;
    } cases[] = {
        {"path on the server, digest in upper case", "/downloads/Tessaron-1.12.0.deb", upper(sha256Hex(package))},
        {"absolute address", server.baseUrl() + "/downloads/Tessaron-1.12.0.deb", sha256Hex(package)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is removed for each case, so the updater must create it again with mode
        // 0700 and the file list is exact.
        std::filesystem::remove_all(updates);
        offer("1.12.0", c.url, c.sha256);
        // The recorded calls pile up across cases, so only the new one is checked.
        const size_t before = jobs.calls().size();
        LogCapture logs;
        run(updater->checkAndApply());
        EXPECT_FALSE(updater->applying());

        const std::string pkg = updates + "/Tessaron-1.12.0.deb";
        EXPECT_EQ(platform::readFile(pkg), package);
        EXPECT_EQ(fileMode(updates), 0700u) << "made by the updater";
        const std::string script = updates + "/run-update-1740816930.sh";
        EXPECT_THAT(updateFiles(), UnorderedElementsAre("Tessaron-1.12.0.deb", "run-update-1740816930.sh"));
        // The script must be byte for byte what installScript builds for this version, log path,
        // package, script and dpkg.
        EXPECT_EQ(platform::readFile(script), platform::LinuxUpdateInstaller::installScript(
                                                  "1.12.0", updates + "/install.log", pkg, script, "/usr/bin/dpkg"));
        ASSERT_EQ(jobs.calls().size(), before + 1);
        EXPECT_EQ(jobs.calls().back(), (RecordingJobRunner::Call{"/usr/bin/setsid", {"--fork", "/bin/bash", script}}));

        std::vector<std::string> lines;
        // The "E " prefix marks error lines, so this check also requires that neither line was
        // logged as an error.
        for (const auto& l : logs.lines()) lines.push_back((l.error ? "E " : "") + l.message);
        EXPECT_THAT(lines, ElementsAre("Update available: 1.11.16 \u2192 1.12.0 \u2014 downloading",
                                       "Downloaded Tessaron-1.12.0.deb \u2014 SHA-256 verified; launching detached "
                                       "install"));
    }
}

TEST_F(UpdaterFixture, DigestMismatchLeavesNothingToRun) {
    server.addFile("/downloads/p.deb", package);
    // The first 16 characters are upper case and match nothing in the package's digest, so the
    // download happens and is then rejected.
    const std::string wrong = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    offer("1.12.0", "/downloads/p.deb", wrong);
    LogCapture logs;
    run(updater->checkAndApply());
    EXPECT_FALSE(updater->applying());
    EXPECT_EQ(server.requestsTo("/downloads/p.deb").size(), 1u);
    // After a mismatch, neither the package nor a script is left in the updates directory.
    EXPECT_TRUE(updateFiles().empty()) << "no package, no script";
    EXPECT_TRUE(jobs.calls().empty());
    EXPECT_TRUE(logs.contains("Update failed: SHA-256 mismatch \u2014 expected \"0123456789ABCDEF\"\u2026 got \"" +
                              sha256Hex(package).substr(0, 16) + "\"\u2026; update aborted"));
    // Every line that starts with "Update failed: " must be logged at error level.
    for (const auto& l : logs.lines())
        if (l.message.rfind("Update failed: ", 0) == 0) {
            EXPECT_TRUE(l.error);
        }
}

TEST_F(UpdaterFixture, FailuresEndTheUpdateWithOneLine) {
    server.addFile("/downloads/p.deb", package);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
        // Failures before or during the download leave the directory empty, while failures at
        // launch leave the package and script in place.
        std::vector<std::string> files; // left in the updates directory
    } cases[] = {
        {"download 404", [&] { offer("1.12.0", "/downloads/missing.deb", sha256Hex(package)); },
         "Update failed: download failed", {}},
        {"bad address", [&] { offer("1.12.0", "not a url", sha256Hex(package)); },
         "Update failed: bad download URL: \"not a url\"", {}},
        {"job starter exits 5",
         [&] {
             offer("1.12.0", "/downloads/p.deb", sha256Hex(package));
             jobs.answer(5);
         },
         "Update failed: download failed", {"Tessaron-1.12.0.deb", "run-update-1740816930.sh"}},
        {"job starter cannot start",
         [&] {
             offer("1.12.0", "/downloads/p.deb", sha256Hex(package));
             jobs.failToStart(ENOENT);
         },
         "Update failed: start /usr/bin/setsid: No such file or directory",
         {"Tessaron-1.12.0.deb", "run-update-1740816930.sh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(updates);
        c.arrange();
        LogCapture logs;
        run(updater->checkAndApply());
        // The guard is cleared after each failure, so the next case runs a whole update again.
        EXPECT_FALSE(updater->applying()) << "the next check may try again";
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_THAT(updateFiles(), ::testing::UnorderedElementsAreArray(c.files));
    }
}

TEST_F(UpdaterFixture, UnusableVersionsNeverReachAFile) {
    // Each of these is either not dotted-numeric or not newer than 1.11.16, so the updater logs
    // nothing, downloads nothing and never creates the updates directory.
    for (const char* version : {"1.12.0-beta", "1.12 ", "..//x", "1..12", "../../x", "1.11.16"}) {
        offer(version, "/downloads/p.deb", sha256Hex(package));
        LogCapture logs;
        run(updater->checkAndApply());
        EXPECT_TRUE(logs.lines().empty()) << version;
    }
    EXPECT_TRUE(server.requestsTo("/downloads/p.deb").empty());
    EXPECT_FALSE(std::filesystem::exists(updates));
    EXPECT_TRUE(jobs.calls().empty());
}

// Requests that come while an update is under way (a forced update, the
// hourly check, the check-update command) are served by it: they end when
// it ends, and the package is downloaded and installed once.
TEST_F(UpdaterFixture, RunsThatComeWhileOneIsUnderWayShareItsOutcome) {
    const std::string path = "/downloads/Tessaron-1.12.0.deb";
    // The slow download keeps the first run busy while the other two start.
    server.script(path, Behaviour::trickle(package, 100ms)); // a little over a second and a half
    offer("1.12.0", path, sha256Hex(package));
    auto first = asio::co_spawn(runtime.io(), updater->checkAndApply(), asio::use_future);
    // Waiting until the download request has reached the server makes sure the first run is under
    // way before the others are spawned.
    ASSERT_TRUE(eventually([&] { return server.requestsTo(path).size() == 1; }));
    EXPECT_TRUE(updater->applying());
    auto second = asio::co_spawn(runtime.io(), updater->checkAndApply(), asio::use_future);
    auto third = asio::co_spawn(runtime.io(), updater->checkAndApply(), asio::use_future);
    // Still pending after 200 ms shows that the second run waits for the first instead of
    // returning at once.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "served by the run under way, not dropped";
    first.get();
    second.get();
    third.get();
    EXPECT_FALSE(updater->applying());
    // Three runs made one version check, one download and one job launch.
    EXPECT_EQ(server.requestsTo("/api/version/macos").size(), 1u);
    EXPECT_EQ(server.requestsTo(path).size(), 1u);
    EXPECT_EQ(jobs.calls().size(), 1u);
}

// The installation runs on in its detached job after the update has handed
// it over; until the job has removed its script, a later request (the
// hourly check soon after a forced update) starts no second one.
TEST_F(UpdaterFixture, NoSecondInstallWhileTheJobOfTheFirstRuns) {
    const std::string path = "/downloads/Tessaron-1.12.0.deb";
    server.addFile(path, package);
    offer("1.12.0", path, sha256Hex(package));
    run(updater->checkAndApply());
    ASSERT_EQ(jobs.calls().size(), 1u);
    const std::string script = updates + "/run-update-1740816930.sh";
    // As long as this script exists, a later run counts the install job as still running.
    ASSERT_TRUE(std::filesystem::exists(script)) << "the recorded job never runs, so it has not ended";

    LogCapture logs;
    run(updater->checkAndApply());
    // No new download, job or log line: the second run ended quietly.
    EXPECT_EQ(server.requestsTo(path).size(), 1u);
    EXPECT_EQ(jobs.calls().size(), 1u);
    EXPECT_TRUE(logs.lines().empty());

    // The job has ended (it removes the package and its script) and this
    // daemon still runs: the installation did not take, so the next
    // request tries again.
    std::filesystem::remove(script);
    std::filesystem::remove(updates + "/Tessaron-1.12.0.deb");
    run(updater->checkAndApply());
    // With the script and package gone, the next run downloads again and launches a second job.
    EXPECT_EQ(server.requestsTo(path).size(), 2u);
    EXPECT_EQ(jobs.calls().size(), 2u);
}

TEST(UpdaterCleanup, RemovesOnlyStaleScripts) {
    const std::string dir = makeTempDir();
    // Only names of the form run-update-<digits>.sh count as stale scripts; the .txt file, the
    // packages and the log have to stay.
    for (const char* name : {"run-update-1.sh", "run-update-1740816930.sh", "run-update-2.txt", "Tessaron-1.12.deb",
                             "Tessaron-1.12.pkg", "install.log"})
        platform::writeFileAtomic(dir + "/" + name, "x", 0755);
    Updater::cleanupStaleArtifacts(dir);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_THAT(left, UnorderedElementsAre("run-update-2.txt", "Tessaron-1.12.deb", "Tessaron-1.12.pkg", "install.log"));
    std::filesystem::remove_all(dir);
    // The directory was removed just above; the call must return without throwing.
    Updater::cleanupStaleArtifacts(dir); // a missing directory is no error
}

} // namespace
} // namespace tessaron::test
