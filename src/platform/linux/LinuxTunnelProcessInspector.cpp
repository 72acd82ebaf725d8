/*
 * Finds tunnel processes and their interfaces through /proc. It lists numeric process ids and
 * identifies a process by its executable link plus the boot id and the start time from its stat
 * line. It reads one variable from the environment in /proc/<pid>/environ. It finds a process's
 * interface by scanning its fd directory for a link to /dev/net/tun and parsing that descriptor's
 * fdinfo. Each lookup returns none, or an empty list, when the process is gone or /proc cannot be
 * read. launchArgument reads nothing; it returns the prefix with "%d" appended.
 */
#include "platform/linux/LinuxTunnelProcessInspector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

namespace tessaron::platform {

namespace {

std::optional<std::string> readLink(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink does not add a terminator, and a result that fills the whole buffer may be cut
    // short. Such a result is rejected rather than returned as a shorter path, and so is an empty
    // one.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Read once and kept for the rest of the run, with the trailing newline and blanks removed; if the
// file cannot be read, the cached value is the empty string.
std::string bootId() {
    static const std::string id = [] {
        auto text = readSmallFile("/proc/sys/kernel/random/boot_id").value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

} // namespace

std::string LinuxTunnelProcessInspector::launchArgument(const std::string& interfacePrefix) const {
    return interfacePrefix + "%d";
}

std::optional<std::string> LinuxTunnelProcessInspector::attachedInterface(pid_t pid) const {
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = ::opendir((base + "/fd").c_str());
    if (!dir) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.') continue;
        if (readLink(base + "/fd/" + entry->d_name) != "/dev/net/tun") continue;
        auto info = readSmallFile(base + "/fdinfo/" + entry->d_name);
        if (!info) continue;
        // The first tun descriptor whose fdinfo names an interface ends the search; a tun
        // descriptor without such a line lets the scan go on.
        found = interfaceInFdinfo(*info);
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

std::optional<std::string> LinuxTunnelProcessInspector::interfaceInFdinfo(std::string_view fdinfo) {
    std::optional<std::string> found;
    while (!fdinfo.empty()) {
        // find returns npos on the last line, so min clamps it to the size and a final line
        // without a newline is taken whole. Example: "iff:\twg0\n" yields "wg0", while "iff:  "
        // with nothing after the blanks leaves the earlier result in place.
        const size_t end = std::min(fdinfo.find('\n'), fdinfo.size());
        const std::string_view line = fdinfo.substr(0, end);
        fdinfo.remove_prefix(std::min(end + 1, fdinfo.size()));
        if (!line.starts_with("iff:")) continue;
        const size_t first = line.find_first_not_of(" \t", 4);
        if (first != std::string_view::npos) found = std::string(line.substr(first));
    }
    return found;
}

std::optional<ProcessIdentity> LinuxTunnelProcessInspector::identity(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    auto exe = readLink(base + "/exe");
    auto stat = readSmallFile(base + "/stat");
    if (!exe || !stat) return std::nullopt;
    // Fields after the command name, which may itself hold ") ".
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the last ')' the stream starts at the state, field 3, so field counting below begins
    // at 4.
    std::istringstream fields(stat->substr(close + 1));
    std::string field, state, startTicks;
    fields >> state;
    // Zombie and dead processes count as absent, so an ended tunnel is never matched.
    if (state == "Z" || state == "X") return std::nullopt;
    // starttime is field 22; state was field 3.
    for (int i = 4; i <= 22 && fields >> field; ++i)
        if (i == 22) startTicks = field;
    if (startTicks.empty()) return std::nullopt;
    // The boot id scopes the start ticks to this boot, so a recycled pid, which has different
    // start ticks, gets a different identity.
    return ProcessIdentity{*exe, bootId() + ":" + startTicks};
}

std::vector<pid_t> LinuxTunnelProcessInspector::allProcesses() const {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // At most nine digits fit in pid_t, so stol cannot overflow; other directory names are
        // skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(dir);
    return pids;
}

std::optional<std::string> LinuxTunnelProcessInspector::startEnvironment(pid_t pid, const std::string& name) const {
    if (pid <= 0) return std::nullopt;
    const auto environ = readSmallFile("/proc/" + std::to_string(pid) + "/environ");
    if (!environ) return std::nullopt;
    const std::string prefix = name + "=";
    // Entries are separated by NUL bytes, and the first one beginning with "NAME=" wins. "NAME="
    // alone yields an empty string; a name that is absent yields none.
    for (size_t at = 0; at < environ->size();) {
        size_t end = environ->find('\0', at);
        if (end == std::string::npos) end = environ->size();
        if (environ->compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size())
            return environ->substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace tessaron::platform
