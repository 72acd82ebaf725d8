/*
 * Compares dotted version texts and runs the self-update on one strand: checkOnStrand reads the
 * server's version reply, applyOnStrand lets one run go at a time and parks other callers on a
 * timer that never expires, and downloadAndLaunch fetches and verifies the package before the
 * installer starts a detached job. applying_, runEnded_ and launchedScript_ change only on the
 * strand, and launchedScript_ keeps a new run from starting while the launched job's script still
 * exists. A static helper removes stale scripts without an instance.
 */
#include "backend/Updater.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <vector>

#include "backend/BackendClient.h"
#include "backend/UpdaterError.h"
#include "base/Clock.h"
#include "base/JsonObject.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"
#include "platform/UpdateInstaller.h"

namespace tessaron {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A piece as a signed 64-bit decimal with an optional sign; anything else,
// or an overflow, counts as 0.
int64_t versionPart(const std::string& piece) {
    const char* begin = piece.data();
    const char* end = begin + piece.size();
    // from_chars takes no leading '+', so one is skipped unless it stands alone or a '-' follows:
    // "+7" gives 7, while "+-7" and "+" give 0.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    int64_t value = 0;
    const auto [last, error] = std::from_chars(begin, end, value);
    // Trailing text or an overflow gives 0: "7a" and "99999999999999999999" both count as 0.
    if (error != std::errc() || last != end) return 0;
    return value;
}

std::vector<int64_t> versionParts(const std::string& version) {
    std::vector<int64_t> parts;
    size_t start = 0;
    while (start <= version.size()) {
        size_t dot = version.find('.', start);
        if (dot == std::string::npos) dot = version.size();
        // Empty pieces are skipped: "1..2" and "1.2." both give {1, 2}.
        if (dot > start) parts.push_back(versionPart(version.substr(start, dot - start)));
        start = dot + 1;
    }
    // An empty text, or one of dots alone, compares as version 0.
    if (parts.empty()) parts.push_back(0);
    return parts;
}

std::string describeError(const std::exception& e) {
    // Errors of this program's own type describe themselves; any other exception gives its what()
    // text.
    if (const auto* known = dynamic_cast<const Error*>(&e)) return known->describe();
    return e.what();
}

} // namespace

bool isDottedNumeric(const std::string& version) {
    if (version.empty() || version.front() == '.' || version.back() == '.') return false;
    for (size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        if (c == '.') {
            // The last character is not a dot, so i + 1 is in range here; two dots in a row would
            // leave an empty group.
            if (version[i + 1] == '.') return false;
        } else if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

bool versionGreater(const std::string& version, const std::string& other) {
    const std::vector<int64_t> a = versionParts(version);
    const std::vector<int64_t> b = versionParts(other);
    // Missing parts count as 0, so "1.2" and "1.2.0" are equal and neither is greater; "1.10"
    // beats "1.9" because parts compare as numbers.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int64_t x = i < a.size() ? a[i] : 0;
        const int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

Updater::Updater(Strand strand, BackendClient& backend, platform::UpdateInstaller& installer, const Clock& clock,
                 std::string updatesDirectory)
    : strand_(std::move(strand)), backend_(backend), installer_(installer), clock_(clock),
      updatesDirectory_(std::move(updatesDirectory)), runEnded_(strand_, asio::steady_timer::time_point::max()) {}

asio::awaitable<Updater::CheckResult> Updater::check() {
    return awaitOn(strand_, checkOnStrand());
}

asio::awaitable<void> Updater::checkAndApply() {
    return awaitOn(strand_, applyOnStrand());
}

asio::awaitable<Updater::CheckResult> Updater::checkOnStrand() {
    const std::optional<nlohmann::json> reply = co_await backend_.getVersion();
    CheckResult result;
    if (!reply) {
        // Without a reply the running version is reported and nothing is available.
        result.latest = kClientVersion;
        co_return result;
    }
    const JsonObject version(*reply);
    result.latest = version.string("version").value_or("");
    result.url = version.string("downloadUrl");
    result.sha256 = version.string("sha256");
    // An update needs a strictly newer dotted-numeric version plus a non-empty URL and digest, so
    // "2.0-beta" is never offered.
    result.available = isDottedNumeric(result.latest) && versionGreater(result.latest, kClientVersion) &&
                       result.url && !result.url->empty() && result.sha256 && !result.sha256->empty();
    co_return result;
}

asio::awaitable<void> Updater::applyOnStrand() {
    if (applying_) {
        // Served by the run under way: its check, download and launch are
        // this request's too.
        std::error_code cancelled;
        // The run's end cancels the timer, so this wait ends with an aborted error, which is
        // caught here and ignored.
        co_await runEnded_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        co_return;
    }
    // The installation outlives the update that launched it; until its job
    // has ended, another would install the same package a second time.
    if (!launchedScript_.empty() && platform::fileExists(launchedScript_)) co_return;
    // Tested and set before the first wait, so one update at most is under way.
    applying_ = true;
    // Clears applying_ and wakes the waiters on every way out of this coroutine, a throw included.
    struct Running {
        Updater& updater;
        ~Running() {
            updater.applying_ = false;
            updater.runEnded_.cancel();
        }
    } running{*this};
    const CheckResult result = co_await checkOnStrand();
    // A check that finds nothing ends the run with nothing downloaded.
    if (result.available) co_await downloadAndLaunch(result);
}

asio::awaitable<void> Updater::downloadAndLaunch(CheckResult result) {
    log(std::string("Update available: ") + kClientVersion + " \u2192 " + result.latest + " \u2014 downloading");
    const std::string fileName = installer_.packageFileName(result.latest);
    const std::string pkgPath = updatesDirectory_ + "/" + fileName;
    // Not reported here: when the directory is missing, writing the package fails.
    platform::ensureDirectory(updatesDirectory_, 0700);
    try {
        // A failed download, digest mismatch or failed launch all end in the log here; none reach
        // the caller.
        co_await backend_.downloadVerified(*result.url, *result.sha256, pkgPath);
        log("Downloaded " + fileName + " \u2014 SHA-256 verified; launching detached install");
        launchDetachedInstall(pkgPath, result.latest);
    } catch (const std::exception& e) {
        logError("Update failed: " + describeError(e));
    }
}

void Updater::launchDetachedInstall(const std::string& pkgPath, const std::string& version) {
    const auto sinceEpoch = clock_.wallNow().time_since_epoch();
    // One timestamp goes to the job and into the script name recorded below, so both refer to the
    // same run.
    const long long unixTime = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const int status = installer_.launchDetachedInstall({updatesDirectory_, pkgPath, version, unixTime});
    // The same error as a failed download.
    if (status != 0) throw UpdaterError::downloadFailed();
    // Recorded only after a successful launch, since the throw above skips this line.
    launchedScript_ = updatesDirectory_ + "/" + platform::UpdateInstaller::scriptName(unixTime);
}

void Updater::cleanupStaleArtifacts(const std::string& updatesDirectory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(updatesDirectory.c_str()), ::closedir);
    if (!dir) return;
    // Names are gathered first and removed only after the listing, so readdir never walks a
    // directory being changed under it.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (platform::UpdateInstaller::isScriptName(name)) stale.push_back(name);
    }
    // A failed unlink is ignored; a directory that could not be opened was already left alone
    // above.
    for (const auto& name : stale) ::unlink((updatesDirectory + "/" + name).c_str());
}

} // namespace tessaron
