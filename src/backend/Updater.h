#pragma once
// The daemon's self-update: asks the management server for the newest
// version on the client's channel, downloads the package, verifies its
// SHA-256 against the same reply, and hands it to a one-shot job that
// installs it detached from the daemon.
#include <atomic>
#include <optional>
#include <string>

#include "base/Runtime.h"

namespace tessaron {

class BackendClient;
class Clock;
namespace platform {
class UpdateInstaller;
}

// One or more groups of ASCII digits separated by single dots, nothing else.
bool isDottedNumeric(const std::string& version);

// Whether version is greater than other, part by part; a part that is not a
// number counts as 0, as does a missing one.
bool versionGreater(const std::string& version, const std::string& other);

class Updater {
public:
    struct CheckResult {
        bool available = false;
        std::string latest; // "" when the reply named none; the running version without a reply
        std::optional<std::string> url;
        std::optional<std::string> sha256;

        bool operator==(const CheckResult&) const = default;
    };

    // updatesDirectory holds the packages, the job scripts and the install log.
    Updater(Strand strand, BackendClient& backend, platform::UpdateInstaller& installer, const Clock& clock,
            std::string updatesDirectory);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // True while one update (check, download, verification, launch of the
    // job) is under way.
    bool applying() const { return applying_; }

    // Never fails outward.
    asio::awaitable<CheckResult> check();
    // Checks again, downloads, verifies and launches the installation. One
    // update at a time: a call while another runs is served by it and ends
    // when it ends; a call while the installation job an update launched
    // still runs returns at once. Never fails outward.
    asio::awaitable<void> checkAndApply();

    // Removes the scripts of jobs that never ran to their end. Never fails outward.
    static void cleanupStaleArtifacts(const std::string& updatesDirectory);

private:
    asio::awaitable<CheckResult> checkOnStrand();
    asio::awaitable<void> applyOnStrand();
    asio::awaitable<void> downloadAndLaunch(CheckResult result);
    void launchDetachedInstall(const std::string& pkgPath, const std::string& version);

    Strand strand_;
    BackendClient& backend_;
    platform::UpdateInstaller& installer_;
    const Clock& clock_;
    const std::string updatesDirectory_;
    std::atomic<bool> applying_{false}; // written only on strand_
    // Wakes the calls that wait for the run under way; never expires.
    asio::steady_timer runEnded_;
    // The script of the last job launched; the job removes it when it ends.
    std::string launchedScript_; // on strand_
};

} // namespace tessaron
