#include "platform/macos/MacTunnelProcessInspector.h"

#include <algorithm>
#include <cctype>

namespace tessaron::platform {

namespace {

constexpr std::string_view blanks = " \t";

// The next blank-separated word of text, which loses it and the blanks before it.
std::string_view nextWord(std::string_view& text) {
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(begin);
    const size_t end = std::min(text.find_first_of(blanks), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// Whether text begins with an environment entry's name and its "=".
bool beginsAnEntry(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (std::isupper(static_cast<unsigned char>(text[at])) ||
                                std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '_'))
        ++at;
    return at > 0 && at < text.size() && text[at] == '=' && !std::isdigit(static_cast<unsigned char>(text[0]));
}

} // namespace

MacTunnelProcessInspector::MacTunnelProcessInspector(CommandRunner& runner) : runner_(runner) {}

std::string MacTunnelProcessInspector::launchArgument(const std::string& interfacePrefix) const {
    return interfacePrefix;
}

std::optional<std::string> MacTunnelProcessInspector::attachedInterface(pid_t) const { return std::nullopt; }

std::optional<ProcessIdentity> MacTunnelProcessInspector::identity(pid_t pid) const {
    // kill(2) reads 0 and negative numbers as process groups; ps is never asked of them.
    if (pid <= 0) return std::nullopt;
    return identityFromPs(runner_.runCapturing(
        std::string(ps), {"-o", "stat=", "-o", "lstart=", "-o", "comm=", "-p", std::to_string(pid)}));
}

std::optional<ProcessIdentity> MacTunnelProcessInspector::identityFromPs(std::string_view printout) {
    // One process, one line; a second line means the output is not the one asked for.
    while (!printout.empty() && (printout.back() == '\n' || printout.back() == ' ' || printout.back() == '\t'))
        printout.remove_suffix(1);
    if (printout.empty() || printout.find('\n') != std::string_view::npos) return std::nullopt;

    const std::string_view state = nextWord(printout);
    if (state.empty() || state.front() == 'Z') return std::nullopt;
    // lstart is five words in the C locale launchd gives the daemon; the
    // padding of a one-digit day is not part of the start.
    std::string start;
    for (int i = 0; i < 5; ++i) {
        const std::string_view word = nextWord(printout);
        if (word.empty()) return std::nullopt;
        if (i > 0) start += ' ';
        start += word;
    }
    // The executable's path may hold blanks of its own.
    const size_t path = printout.find_first_not_of(blanks);
    if (path == std::string_view::npos || printout[path] != '/') return std::nullopt;
    return ProcessIdentity{std::string(printout.substr(path)), start};
}

std::vector<pid_t> MacTunnelProcessInspector::allProcesses() const {
    std::vector<pid_t> pids;
    const std::string listing = runner_.runCapturing(std::string(ps), {"-ax", "-o", "pid="});
    // One pid a line, right-aligned.
    for (size_t at = 0; (at = listing.find_first_not_of(" \t\n", at)) != std::string::npos;) {
        const size_t end = std::min(listing.find_first_of(" \t\n", at), listing.size());
        const std::string word = listing.substr(at, end - at);
        at = end;
        if (word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(static_cast<pid_t>(std::stol(word)));
    }
    return pids;
}

std::optional<std::string> MacTunnelProcessInspector::startEnvironment(pid_t pid, const std::string& name) const {
    if (pid <= 0) return std::nullopt;
    return environmentEntryFromPs(
        runner_.runCapturing(std::string(ps), {"-E", "-ww", "-o", "command=", "-p", std::to_string(pid)}), name);
}

std::optional<std::string> MacTunnelProcessInspector::environmentEntryFromPs(std::string_view printout,
                                                                             const std::string& name) {
    while (!printout.empty() && (printout.back() == '\n' || printout.back() == ' ')) printout.remove_suffix(1);
    if (printout.find('\n') != std::string_view::npos) return std::nullopt;
    const std::string key = " " + name + "=";
    const size_t found = printout.find(key);
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view rest = printout.substr(found + key.size());
    size_t end = 0;
    while ((end = rest.find(' ', end)) != std::string_view::npos && !beginsAnEntry(rest.substr(end + 1))) ++end;
    return std::string(rest.substr(0, end));
}

} // namespace tessaron::platform
