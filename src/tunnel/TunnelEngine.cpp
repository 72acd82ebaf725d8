#include "tunnel/TunnelEngine.h"

#include "base/Log.h"
#include "platform/AtomicFile.h"
#include "platform/ProcessRunner.h"
#include "tunnel/InterfaceName.h"
#include "tunnel/NetworkConfiguration.h"
#include "tunnel/ToolRunner.h"

#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace tessaron {

namespace {

// How often the start-up waits look again; short, since bringing a tunnel up
// is mostly these waits.
constexpr auto pollInterval = std::chrono::milliseconds(2);

bool onlyRootWrites(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Every directory from path's parent up to "/" is owned by root and
// writable by nobody else.
bool directoriesOnlyRootWrites(const std::string& path) {
    std::string dir = path;
    for (;;) {
        auto slash = dir.find_last_of('/');
        if (slash == std::string::npos) return false;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !onlyRootWrites(st)) return false;
        if (dir == "/") return true;
    }
}

// The program at candidate when it may be run as root: an executable regular
// file that only root can replace, wherever its links lead.
std::optional<std::string> trustedProgram(const std::string& candidate) {
    if (candidate.empty() || candidate[0] != '/') return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(candidate.c_str(), resolved)) return std::nullopt;
    struct stat st{};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || !onlyRootWrites(st) || !(st.st_mode & S_IXUSR))
        return std::nullopt;
    if (!directoriesOnlyRootWrites(candidate) || !directoriesOnlyRootWrites(resolved)) return std::nullopt;
    return std::string(resolved);
}

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> readNonEmpty(const std::string& path) {
    try {
        auto content = platform::readFile(path);
        if (content && !content->empty()) return content;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// SIGKILL ends a process at once; only a machine under heavy load is slow to
// show it ended.
constexpr std::chrono::milliseconds killedProcessWait{std::chrono::seconds(5)};

// Polls done until it holds or limit has passed; whether it held.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

bool sameProcess(const platform::ProcessIdentity& recorded, const platform::ProcessIdentity& live) {
    // An upgraded package leaves the running program's file deleted.
    return recorded.start == live.start &&
           (live.executable == recorded.executable || live.executable == recorded.executable + " (deleted)");
}

} // namespace

TunnelEngineError TunnelEngineError::spawnFailed(const std::string& text) {
    return TunnelEngineError(Kind::spawnFailed, "failed to spawn wireguard-go: " + text);
}
TunnelEngineError TunnelEngineError::uapiTimeout(const std::string& iface) {
    return TunnelEngineError(Kind::uapiTimeout, "wireguard-go UAPI socket for " + iface + " never appeared");
}
TunnelEngineError TunnelEngineError::wireguardGoMissing(const std::string& expectedAt) {
    return TunnelEngineError(Kind::wireguardGoMissing, "wireguard-go binary not found (expected at " + expectedAt + ")");
}
TunnelEngineError TunnelEngineError::ifaceNameTimeout() {
    return TunnelEngineError(Kind::ifaceNameTimeout, "wireguard-go did not report its utun interface in time");
}
TunnelEngineError TunnelEngineError::notRecorded(const std::string& profile, const std::string& reason) {
    return TunnelEngineError(Kind::notRecorded, "Could not record the tunnel '" + profile + "': " + reason);
}

TunnelEngineError TunnelEngineError::endpointUnresolved(const std::string& host) {
    return TunnelEngineError(Kind::endpointUnresolved, "Could not resolve the endpoint host '" + escapedForLog(host) + "'");
}

TunnelEngineError TunnelEngineError::networkRefused(const std::string& iface, const std::string& what) {
    return TunnelEngineError(Kind::networkRefused, "Could not bring up the tunnel on " + iface + ": " + what);
}

TunnelEngineOptions TunnelEngineOptions::forDataDirectory(const std::string& dataDirectory,
                                                          const std::vector<std::string>& systemWireguardGo) {
    TunnelEngineOptions options;
    options.runDirectory = dataDirectory + "/run";
    options.wireguardGoCandidates = {dataDirectory + "/bin/wireguard-go"};
    options.wireguardGoCandidates.insert(options.wireguardGoCandidates.end(), systemWireguardGo.begin(),
                                         systemWireguardGo.end());
    return options;
}

TunnelEngine::TunnelEngine(TunnelEngineOptions options, platform::NetworkConfigurator& network,
                           const platform::TunnelProcessInspector& processes)
    : options_(std::move(options)), network_(network), inspector_(processes),
      output_(options_.outputLinesPerWindow, options_.outputWindow) {}

TunnelEngine::~TunnelEngine() { reapTerminated(); }

std::string TunnelEngine::markerPath(const std::string& profile) const {
    return options_.runDirectory + "/" + profile + ".json";
}

std::string TunnelEngine::interfaceNamePath(const std::string& profile) const {
    return options_.runDirectory + "/." + profile + ".name";
}

std::optional<std::string> TunnelEngine::wireguardGoPath() const {
    for (const auto& candidate : options_.wireguardGoCandidates)
        if (auto program = trustedProgram(candidate)) return program;
    return std::nullopt;
}

std::optional<std::string> TunnelEngine::waitForInterfaceName(pid_t pid, const std::string& nameFile) const {
    const auto deadline = std::chrono::steady_clock::now() + options_.interfaceNameTimeout;
    for (;;) {
        if (auto attached = inspector_.attachedInterface(pid)) return attached;
        if (auto content = readNonEmpty(nameFile)) return content;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pollInterval);
    }
}

bool TunnelEngine::waitForControlSocket(const std::string& iface) const {
    const auto deadline = std::chrono::steady_clock::now() + options_.controlSocketTimeout;
    for (;;) {
        // A socket file alone may be left over from a killed wireguard-go.
        if (UapiClient::isListening(iface, options_.uapi)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

void TunnelEngine::terminateChild(pid_t pid) {
    // wireguard-go exits within milliseconds of SIGTERM; reaping it here
    // keeps a stopped tunnel from lingering as a zombie. One that is stopped
    // or hangs gets SIGKILL, which ends it at once; should its exit still
    // not be collected in time, a later call reaps it.
    ::kill(pid, SIGTERM);
    if (within(options_.stopGrace, [pid] { return platform::reapChild(pid); })) return;
    ::kill(pid, SIGKILL);
    if (!within(killedProcessWait, [pid] { return platform::reapChild(pid); })) {
        std::lock_guard lock(tableMutex_);
        terminated_.push_back(pid);
    }
}

void TunnelEngine::stopProcess(pid_t pid, const platform::ProcessIdentity& identity) const {
    if (pid <= 1) return;
    const auto ended = [&] {
        const auto live = inspector_.identity(pid);
        return !live || !sameProcess(identity, *live);
    };
    ::kill(pid, SIGTERM);
    if (within(options_.stopGrace, ended)) return;
    ::kill(pid, SIGKILL);
    // Gone before the tunnel counts as down, so that its interface and
    // control socket are free for the next start.
    within(killedProcessWait, ended);
}

void TunnelEngine::abandonStart(const std::string& profile, pid_t pid) {
    terminateChild(pid);
    output_.detach(profile);
    removeMarker(profile);
    platform::removeFile(interfaceNamePath(profile));
}

void TunnelEngine::recordOrAbandon(const TunnelHandle& handle,
                                   const std::optional<platform::ProcessIdentity>& identity,
                                   const std::optional<std::string>& owner, bool provisional, bool configured) {
    try {
        writeMarker(handle, identity, owner, provisional);
    } catch (const TunnelEngineError& e) {
        // A tunnel nobody recorded would be taken for a stray process by the
        // next start: it must not run at all.
        abandonStart(handle.profile, handle.pid);
        if (configured) teardownNetwork(network_, handle.iface, handle.dns);
        logError(e.describe());
        throw;
    }
}

void TunnelEngine::beginShutdown() {
    std::lock_guard lock(startMutex_);
    shuttingDown_ = true;
}

void TunnelEngine::reapTerminated() {
    std::lock_guard lock(tableMutex_);
    std::erase_if(terminated_, [](pid_t pid) { return platform::reapChild(pid); });
}

std::optional<pid_t> TunnelEngine::childOf(const std::string& profile) const {
    std::lock_guard lock(tableMutex_);
    const auto it = processes_.find(profile);
    return it == processes_.end() ? std::nullopt : std::optional<pid_t>(it->second);
}

TunnelHandle TunnelEngine::up(const std::string& profile, const std::string& config,
                              const EndpointAddresses& endpoints, const std::optional<std::string>& owner) {
    reapTerminated();
    const WireGuardConfig cfg = WireGuardConfig::parse(config);
    const auto program = wireguardGoPath();
    if (!program)
        throw TunnelEngineError::wireguardGoMissing(
            options_.wireguardGoCandidates.empty() ? std::string() : options_.wireguardGoCandidates.front());
    // Before the process: a name without its address starts nothing.
    for (const std::string& name : cfg.endpointNames())
        if (!endpoints.contains(name)) throw TunnelEngineError::endpointUnresolved(name);
    const HostResolver looked = [&endpoints](const std::string& host) -> std::optional<std::string> {
        const auto it = endpoints.find(host);
        return it == endpoints.end() ? std::nullopt : std::optional(it->second);
    };

    platform::ensureDirectory(options_.uapi.socketDirectory, 0700);
    platform::ensureDirectory(options_.runDirectory, 0700);
    const std::string nameFile = interfaceNamePath(profile);
    platform::removeFile(nameFile);

    platform::SpawnOptions spawn;
    spawn.inheritStdio = true;
    spawn.environment =
        platform::environmentWith({"WG_PROCESS_FOREGROUND=1", "WG_TUN_NAME_FILE=" + nameFile, "LOG_LEVEL=error"});
    TunnelHandle handle{profile, "", -1, cfg.peers.empty() ? std::nullopt : endpointHostOf(cfg.peers.front().endpoint)};
    handle.routes = TunnelRoutes::ofProfile(config);
    handle.dns = dnsOf(cfg);
    std::optional<platform::ProcessIdentity> identity;
    {
        // Recorded before anything can route through it: a daemon that dies
        // from here on leaves a marker the next start takes the tunnel down by.
        std::lock_guard lock(startMutex_);
        if (shuttingDown_) throw TunnelEngineError::spawnFailed("the daemon is shutting down");
        spawn.outputDescriptor = output_.attach(profile);
        const pid_t spawned =
            platform::spawnProcess(*program, {inspector_.launchArgument(std::string(kTunnelInterfacePrefix))}, spawn);
        const int spawnError = errno;
        if (spawn.outputDescriptor >= 0) ::close(spawn.outputDescriptor);
        if (spawned < 0) {
            output_.detach(profile);
            throw TunnelEngineError::spawnFailed(std::strerror(spawnError));
        }
        handle.pid = static_cast<int32_t>(spawned);
        identity = inspector_.identity(spawned);
        recordOrAbandon(handle, identity, owner, true, false);
    }
    const pid_t pid = handle.pid;

    const auto reported = waitForInterfaceName(pid, nameFile);
    const std::string iface = reported ? trimmed(*reported) : std::string();
    if (!isTunnelInterfaceName(iface)) {
        abandonStart(profile, pid);
        throw TunnelEngineError::ifaceNameTimeout();
    }
    platform::removeFile(nameFile);
    handle.iface = iface;
    recordOrAbandon(handle, identity, owner, true, false);

    if (!waitForControlSocket(iface)) {
        abandonStart(profile, pid);
        throw TunnelEngineError::uapiTimeout(iface);
    }

    std::vector<std::optional<std::string>> resolvedEndpoints;
    try {
        const std::string request = cfg.uapiSetRequest(looked, &resolvedEndpoints);
        UapiClient::applyConfig(iface, request, options_.uapi,
                                [this, &profile](const std::string& line) { output_.note(profile, line); });
    } catch (...) {
        // Nothing of the network is set yet; what there is goes with the
        // interface.
        abandonStart(profile, pid);
        throw;
    }

    // Traffic for an allowed IP without its route would leave outside the
    // tunnel: such a tunnel is no tunnel. Its DNS was not set, and its
    // addresses and routes go with its interface.
    if (const auto refused = configureNetwork(network_, iface, cfg, resolvedEndpoints)) {
        abandonStart(profile, pid);
        throw TunnelEngineError::networkRefused(iface, *refused);
    }
    recordOrAbandon(handle, identity, owner, false, true);
    {
        std::lock_guard lock(tableMutex_);
        processes_[profile] = pid;
    }
    log("Tunnel '" + escapedForLog(profile) + "' up on " + iface + " (pid " + std::to_string(pid) + ")");
    return handle;
}

void TunnelEngine::down(const std::string& profile, const std::optional<std::string>& iface,
                        const std::vector<std::string>& /*searchDomains*/) {
    reapTerminated();
    auto marker = readMarker(profile);
    if (marker && !marker->stopping) {
        marker->stopping = true;
        try {
            platform::writeFileAtomic(markerPath(profile), marker->toJson(), 0600);
        } catch (const std::system_error& e) {
            // Taken down all the same; only a daemon stopped right now would
            // leave it to be adopted.
            logError("Could not mark the tunnel '" + escapedForLog(profile) + "' as going down: " + e.code().message());
        }
    }
    std::optional<std::string> dnsIface = iface;
    if (!dnsIface && marker) dnsIface = marker->iface;
    if (dnsIface) {
        if (marker)
            removeRecordedDns(*marker, *dnsIface);
        else
            teardownNetwork(network_, *dnsIface);
    }

    std::optional<pid_t> child;
    {
        std::lock_guard lock(tableMutex_);
        if (auto it = processes_.find(profile); it != processes_.end()) {
            child = it->second;
            processes_.erase(it);
        }
    }
    if (child) {
        terminateChild(*child);
        output_.detach(profile);
    } else if (marker && isTunnelProcess(*marker)) {
        stopProcess(marker->pid, *marker->process);
    }
    removeMarker(profile);
    log("Tunnel '" + escapedForLog(profile) + "' down");
}

void TunnelEngine::removeRecordedDns(const TunnelMarker& marker, const std::string& iface) {
    if (marker.dns)
        teardownNetwork(network_, iface, *marker.dns);
    else
        teardownNetwork(network_, iface);
}

void TunnelEngine::stopToolsOfEarlierRuns() const {
    for (const pid_t pid : inspector_.allProcesses()) {
        if (pid <= 1) continue;
        const auto before = inspector_.identity(pid);
        const auto run = inspector_.startEnvironment(pid, ToolRunner::runVariable);
        if (!before || !run || !ToolRunner::isEarlierRun(*run, options_.runDirectory)) continue;
        // Still the process that was looked at, and the leader of the group
        // the runner made for it: the group holds what it started.
        const auto now = inspector_.identity(pid);
        if (!now || !sameProcess(*before, *now)) continue;
        if (::getpgid(pid) == pid)
            ::kill(-pid, SIGKILL);
        else
            ::kill(pid, SIGKILL);
        // Gone before anything is set right, so that nothing of it lands later.
        within(killedProcessWait, [&] {
            const auto live = inspector_.identity(pid);
            return !live || !sameProcess(*before, *live);
        });
        log("Stopped a configuration tool an earlier daemon left running (pid " + std::to_string(pid) + ")");
    }
}

std::vector<std::pair<std::string, std::string>> TunnelEngine::reconcile() {
    reapTerminated();
    stopToolsOfEarlierRuns();
    std::vector<std::pair<std::string, std::string>> adopted;
    std::vector<pid_t> kept;
    {
        std::lock_guard lock(tableMutex_);
        for (const auto& [profile, pid] : processes_) kept.push_back(pid);
    }
    const auto removeOrphanedDns = [this] {
        for (const std::string& iface : network_.removeOrphanedDns(std::string(kTunnelInterfacePrefix)))
            log("Removed the DNS entry of " + iface + ": the interface no longer exists");
    };
    DIR* dir = ::opendir(options_.runDirectory.c_str());
    if (!dir) {
        stopUnrecordedProcesses(kept);
        removeOrphanedDns();
        return adopted;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    constexpr std::string_view suffix = ".json";
    for (const auto& name : names) {
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string path = options_.runDirectory + "/" + name;
        std::string why;
        const auto marker = readMarkerFile(path, &why);
        if (marker && marker->provisional && isTunnelProcess(*marker)) {
            // Cut off while coming up: whatever of it was set up goes.
            if (!marker->iface.empty()) removeRecordedDns(*marker, marker->iface);
            stopProcess(marker->pid, *marker->process);
            platform::removeFile(path);
            log("Took down the incomplete tunnel '" + escapedForLog(marker->profile) + "' (pid " +
                std::to_string(marker->pid) + ")");
            kept.push_back(marker->pid);
            continue;
        }
        if (marker && marker->stopping && isTunnelProcess(*marker)) {
            // Cut off while going down: the disconnect is finished.
            removeRecordedDns(*marker, marker->iface);
            stopProcess(marker->pid, *marker->process);
            platform::removeFile(path);
            log("Finished taking down the tunnel '" + escapedForLog(marker->profile) + "' (pid " +
                std::to_string(marker->pid) + ")");
            kept.push_back(marker->pid);
            continue;
        }
        // A recorded process is never taken for an unrecorded one below.
        if (marker && isTunnelProcess(*marker)) kept.push_back(marker->pid);
        if (marker && !isTunnelProcess(*marker))
            why = (marker->provisional ? "it records a start that was cut off, and its wireguard-go (pid "
                                       : "its wireguard-go (pid ") +
                  std::to_string(marker->pid) + ") is no longer running";
        else if (marker && ::if_nametoindex(marker->iface.c_str()) == 0)
            why = "its interface " + marker->iface + " no longer exists";
        if (!why.empty()) {
            log(platform::removeFile(path) ? "Removed the tunnel marker " + quotedForLog(path) + ": " + why
                                           : "Passed over the tunnel marker " + quotedForLog(path) + ": " + why);
            continue;
        }
        // Whole or not at all: its DNS as it came up, whatever happened to the
        // entry meanwhile.
        if (marker->dns) applyDns(network_, marker->iface, *marker->dns);
        adopted.emplace_back(marker->profile, marker->iface);
        log("Adopted already-active tunnel '" + escapedForLog(marker->profile) + "' on " + marker->iface + " (pid " +
            std::to_string(marker->pid) + ")");
    }
    stopUnrecordedProcesses(kept);
    removeOrphanedDns();
    return adopted;
}

void TunnelEngine::stopUnrecordedProcesses(const std::vector<pid_t>& kept) {
    const auto program = wireguardGoPath();
    if (!program) return;
    // The engine starts every wireguard-go with its name file in the run
    // directory; nothing else carries that entry.
    const std::string nameFiles = options_.runDirectory + "/.";
    for (const pid_t pid : inspector_.allProcesses()) {
        if (pid <= 1 || std::find(kept.begin(), kept.end(), pid) != kept.end()) continue;
        const auto nameFile = inspector_.startEnvironment(pid, "WG_TUN_NAME_FILE");
        if (!nameFile || nameFile->rfind(nameFiles, 0) != 0) continue;
        const auto live = inspector_.identity(pid);
        if (!live || (live->executable != *program && live->executable != *program + " (deleted)")) continue;
        stopProcess(pid, *live);
        log("Took down an unrecorded tunnel process (pid " + std::to_string(pid) + ")");
    }
}

std::optional<pid_t> TunnelEngine::runningProcess(const std::string& profile) const {
    if (const std::optional<pid_t> child = childOf(profile))
        return inspector_.identity(*child) ? child : std::nullopt;
    if (const auto marker = readMarker(profile); marker && isTunnelProcess(*marker)) return marker->pid;
    return std::nullopt;
}

std::optional<std::string> TunnelEngine::processEnded(const std::string& profile, std::optional<pid_t> expected) {
    reapTerminated();
    const auto marker = readMarker(profile);
    const std::optional<pid_t> child = childOf(profile);
    std::optional<pid_t> recorded = child;
    if (!child && marker) recorded = marker->pid;
    if (expected && recorded != expected) return std::nullopt;

    std::string how = recorded ? "pid " + std::to_string(*recorded) : "no process";
    if (child) {
        // Ours: its exit status tells how it ended. It has ended, so the
        // wait is short; one still running is never waited for.
        int status = 0;
        pid_t reaped = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while ((reaped = ::waitpid(*child, &status, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(pollInterval);
        }
        if (reaped == *child && WIFEXITED(status))
            how += ", exit status " + std::to_string(WEXITSTATUS(status));
        else if (reaped == *child && WIFSIGNALED(status))
            how += ", killed by signal " + std::to_string(WTERMSIG(status));
        std::lock_guard lock(tableMutex_);
        if (reaped != *child) terminated_.push_back(*child);
        processes_.erase(profile);
    }
    if (child) output_.detach(profile);
    if (marker && !marker->iface.empty()) removeRecordedDns(*marker, marker->iface);
    removeMarker(profile);
    return how;
}

std::optional<TunnelMarker> TunnelEngine::readMarker(const std::string& profile) const {
    return readMarkerFile(markerPath(profile));
}

std::optional<TunnelMarker> TunnelEngine::readMarkerFile(const std::string& path, std::string* why) const {
    std::optional<std::string> content;
    try {
        content = platform::readFile(path);
    } catch (const std::system_error& e) {
        if (why) *why = "it cannot be read (" + e.code().message() + ")";
        return std::nullopt;
    }
    std::optional<TunnelMarker> marker = content ? TunnelMarker::fromJson(*content) : std::nullopt;
    if (!marker && why) *why = content ? "it is not a tunnel marker" : "it is gone";
    return marker;
}

void TunnelEngine::writeMarker(const TunnelHandle& handle, const std::optional<platform::ProcessIdentity>& identity,
                               const std::optional<std::string>& owner, bool provisional) const {
    TunnelMarker marker{handle.profile, handle.iface, handle.pid, handle.endpointHost, identity, owner};
    marker.provisional = provisional;
    marker.routes = handle.routes;
    marker.dns = handle.dns;
    try {
        platform::writeFileAtomic(markerPath(handle.profile), marker.toJson(), 0600);
    } catch (const std::system_error& e) {
        throw TunnelEngineError::notRecorded(handle.profile, e.code().message());
    }
}

void TunnelEngine::removeMarker(const std::string& profile) const { platform::removeFile(markerPath(profile)); }

// The marker's process is the very wireguard-go that was started for it:
// never pid 1 or below, never a process that merely reuses the number.
bool TunnelEngine::isTunnelProcess(const TunnelMarker& marker) const {
    if (marker.pid <= 1 || !marker.process) return false;
    const auto live = inspector_.identity(marker.pid);
    return live && sameProcess(*marker.process, *live);
}

} // namespace tessaron
