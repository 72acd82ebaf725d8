#include "platform/linux/LinuxNetworkConfigurator.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tessaron::platform {

namespace {

// The prefix in decimal, as the profile's readers judged it: ip reads one
// with a leading zero as octal ("030" would be /24).
std::string decimalItem(const IpItem& item) {
    return item.prefix ? item.address + "/" + std::to_string(*item.prefix) : item.address;
}

// The kernel refuses a route whose address has bits beyond its prefix.
std::string maskedRoute(const IpItem& item) {
    if (!item.prefix) return item.address;
    unsigned char bytes[16] = {};
    const int family = item.v6 ? AF_INET6 : AF_INET;
    if (::inet_pton(family, item.address.c_str(), bytes) != 1) return decimalItem(item);
    const int total = item.v6 ? 128 : 32;
    for (int bit = *item.prefix; bit < total; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, bytes, text, sizeof text)) return decimalItem(item);
    return std::string(text) + "/" + std::to_string(*item.prefix);
}

// ip in batch mode infers each line's family from its address, tries every
// line (-force) and names each one it could not apply as "Command failed -:N".
const std::vector<std::string> batchArguments{"-force", "-batch", "-"};
constexpr std::string_view failedLine = "Command failed -:";

// The word after the first word key in line.
std::optional<std::string> wordAfter(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    std::string word, previous;
    while (words >> word) {
        if (previous == key) return word;
        previous = word;
    }
    return std::nullopt;
}

std::optional<long long> decimal(const std::optional<std::string>& word) {
    if (!word) return std::nullopt;
    const std::string& text = *word;
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// The MTU of device in ip -o link show's lines ("2: eth0@if5: <...> mtu 1400 ...").
std::optional<long long> linkMtu(const std::string& links, const std::string& device) {
    std::istringstream lines(links);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name;
        if (!(words >> index >> name) || name.empty() || name.back() != ':') continue;
        name.pop_back();
        if (name.substr(0, name.find('@')) == device) return decimal(wordAfter(line, "mtu"));
    }
    return std::nullopt;
}

// What Linux takes as an interface name, without what would part a batch line.
bool isDeviceName(const std::string& name) {
    if (name.empty() || name.size() >= 16) return false;
    for (const char c : name)
        if (c <= ' ' || c == '/' || c == ':' || c == 0x7f || c == '#' || c == '"' || c == '\'' || c == '\\') return false;
    return true;
}

} // namespace

LinuxNetworkConfigurator::LinuxNetworkConfigurator(CommandRunner& runner, Log log, LinuxNetworkPaths paths)
    : runner_(runner), log_(std::move(log)), paths_(std::move(paths)) {}

void LinuxNetworkConfigurator::configureInterface(const std::string& iface,
                                                  const std::vector<InterfaceSetting>& settings) {
    // Looked up once, when a host route needs it.
    std::optional<std::optional<std::string>> gateway;
    std::optional<std::optional<Gateway6>> gateway6;
    std::vector<std::string> commands;
    commands.reserve(settings.size());
    for (const auto& setting : settings) {
        const IpItem& item = setting.item;
        switch (setting.kind) {
        case InterfaceSetting::Kind::address:
            commands.push_back("address add " + decimalItem(item) + " dev " + iface);
            break;
        case InterfaceSetting::Kind::mtu:
            commands.push_back("link set dev " + iface + " mtu " + std::to_string(setting.mtu));
            break;
        case InterfaceSetting::Kind::up:
            commands.push_back("link set dev " + iface + " up");
            break;
        case InterfaceSetting::Kind::route:
            commands.push_back("route add " + maskedRoute(item) + " dev " + iface);
            break;
        case InterfaceSetting::Kind::hostRoute:
            // Without a gateway the endpoint is reached directly; there is nothing to pin.
            if (item.v6) {
                if (!gateway6) gateway6 = defaultGatewayV6();
                if (*gateway6)
                    commands.push_back("route replace " + item.address + "/128 via " + (*gateway6)->address + " dev " +
                                       (*gateway6)->device);
            } else {
                if (!gateway) gateway = defaultGatewayV4();
                if (*gateway) commands.push_back("route replace " + item.address + "/32 via " + **gateway);
            }
            break;
        }
    }
    if (commands.empty()) return;
    std::string script;
    for (const auto& command : commands) script += command + "\n";
    const FedOutcome outcome = runner_.runFed(paths_.ip, batchArguments, script);
    if (outcome.started && outcome.status != 0) reportRefused(iface, commands, outcome);
}

void LinuxNetworkConfigurator::reportRefused(const std::string& iface, const std::vector<std::string>& commands,
                                             const FedOutcome& outcome) const {
    if (!log_) return;
    size_t refused = 0;
    std::optional<size_t> first;
    for (size_t at = outcome.errorOutput.find(failedLine); at != std::string::npos;
         at = outcome.errorOutput.find(failedLine, at + failedLine.size())) {
        ++refused;
        if (first) continue;
        size_t number = 0;
        for (size_t i = at + failedLine.size(); i < outcome.errorOutput.size(); ++i) {
            const char c = outcome.errorOutput[i];
            if (c < '0' || c > '9') break;
            number = number * 10 + static_cast<size_t>(c - '0');
            if (number > commands.size()) break;
        }
        if (number >= 1 && number <= commands.size()) first = number - 1;
    }
    std::string line = "Interface " + iface + ": ";
    if (refused == 0)
        line += "ip ended with status " + std::to_string(outcome.status) + " while applying " +
                std::to_string(commands.size()) + " settings";
    else
        line += std::to_string(refused) + " of " + std::to_string(commands.size()) + " settings refused";
    if (first) line += ", the first: " + commands[*first];
    log_(true, line);
}

std::optional<std::string> LinuxNetworkConfigurator::defaultGatewayV4() {
    std::istringstream lines(runner_.runCapturing(paths_.ip, {"-4", "route", "show", "default"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, previous;
        while (words >> word) {
            if (previous == "via") {
                in_addr addr{};
                if (::inet_pton(AF_INET, word.c_str(), &addr) == 1) return word;
                break;
            }
            previous = word;
        }
    }
    return std::nullopt;
}

std::optional<LinuxNetworkConfigurator::Gateway6> LinuxNetworkConfigurator::defaultGatewayV6() {
    // A default route through several gateways names each on a "nexthop" line of its own.
    std::istringstream lines(runner_.runCapturing(paths_.ip, {"-6", "route", "show", "default"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, previous;
        std::optional<std::string> via, dev;
        while (words >> word) {
            if (previous == "via" && !via) via = word;
            if (previous == "dev" && !dev) dev = word;
            previous = word;
        }
        in6_addr addr{};
        // Both are ip's own output and reach it again as words of one line.
        if (via && dev && ::inet_pton(AF_INET6, via->c_str(), &addr) == 1 && isDeviceName(*dev))
            return Gateway6{*via, *dev};
    }
    return std::nullopt;
}

std::optional<long long> LinuxNetworkConfigurator::pathMtu(const std::vector<std::string>& destinations) {
    // One line per route (-o): a destination's begins with its address, the
    // default route's with "default".
    std::string script;
    for (const auto& destination : destinations) {
        unsigned char bytes[16];
        if (::inet_pton(AF_INET, destination.c_str(), bytes) == 1 ||
            ::inet_pton(AF_INET6, destination.c_str(), bytes) == 1)
            script += "route get " + destination + "\n";
    }
    script += "route show default\n";
    const FedOutcome routes = runner_.runFed(paths_.ip, {"-o", "-force", "-batch", "-"}, script);
    std::vector<std::string> toDestinations;
    std::optional<std::string> toDefault;
    std::istringstream lines(routes.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("default", 0) != 0)
            toDestinations.push_back(line);
        else if (!toDefault)
            toDefault = line;
    }
    if (toDestinations.empty() && toDefault) toDestinations.push_back(*toDefault);

    std::optional<long long> largest;
    std::optional<std::string> links; // ip -o link show, read once when a route names no MTU
    for (const auto& line : toDestinations) {
        std::optional<long long> mtu = decimal(wordAfter(line, "mtu"));
        if (!mtu) {
            const auto device = wordAfter(line, "dev");
            if (!device) continue;
            if (!links) links = runner_.runCapturing(paths_.ip, {"-o", "link", "show"});
            mtu = linkMtu(*links, *device);
        }
        if (mtu && (!largest || *mtu > *largest)) largest = mtu;
    }
    return largest;
}

bool LinuxNetworkConfigurator::resolvedAnswers() const {
    if (::access(paths_.resolvectl.c_str(), X_OK) != 0) return false;
    sockaddr_un addr{};
    if (paths_.resolvedSocket.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths_.resolvedSocket.c_str(), paths_.resolvedSocket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Never waits: a listener whose queue is full still runs.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const bool answers = connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return answers;
}

std::optional<std::string> LinuxNetworkConfigurator::resolvconfTool() const {
    for (const auto& path : paths_.resolvconf) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

void LinuxNetworkConfigurator::setDns(const std::string& iface, const std::vector<std::string>& servers,
                                      const std::vector<std::string>& searchDomains) {
    std::lock_guard lock(dnsMutex_);
    if (resolvedAnswers()) {
        std::vector<std::string> args{"dns", iface};
        args.insert(args.end(), servers.begin(), servers.end());
        runner_.run(paths_.resolvectl, args);
        if (!searchDomains.empty()) {
            // The domains are the profile's text: none of them may pass for an option.
            std::vector<std::string> domainArgs{"--", "domain", iface};
            domainArgs.insert(domainArgs.end(), searchDomains.begin(), searchDomains.end());
            runner_.run(paths_.resolvectl, domainArgs);
        }
        return;
    }
    const auto resolvconf = resolvconfTool();
    if (!resolvconf) {
        if (log_)
            log_(true, "Interface " + iface +
                           ": neither systemd-resolved nor resolvconf is available; its DNS servers were not applied");
        return;
    }
    // The interface's part of resolv.conf, in resolv.conf's own lines; the
    // domains hold no white space, so each stays one word of the search line.
    std::string lines;
    for (const auto& server : servers) lines += "nameserver " + server + "\n";
    if (!searchDomains.empty()) {
        lines += "search";
        for (const auto& domain : searchDomains) lines += " " + domain;
        lines += "\n";
    }
    // As wg-quick hands it over: metric 0 puts it first, and exclusive
    // leaves the LAN's servers and a local cache's out while it is there.
    const FedOutcome outcome = runner_.runFed(*resolvconf, {"-a", iface, "-m", "0", "-x"}, lines);
    if ((!outcome.started || outcome.status != 0) && log_)
        log_(true, "Interface " + iface + ": " + *resolvconf +
                       (!outcome.started         ? " could not be run"
                        : outcome.status >= 0 ? " ended with status " + std::to_string(outcome.status)
                                              : " did not end normally") +
                       "; its DNS servers were not applied");
}

void LinuxNetworkConfigurator::removeDns(const std::string& iface) {
    std::lock_guard lock(dnsMutex_);
    if (resolvedAnswers()) {
        runner_.run(paths_.resolvectl, {"revert", iface});
        return;
    }
    // -f: an entry that is gone already is no failure.
    if (const auto resolvconf = resolvconfTool()) runner_.run(*resolvconf, {"-d", iface, "-f"});
}

std::vector<std::string> LinuxNetworkConfigurator::removeOrphanedDns(const std::string& interfacePrefix) {
    std::lock_guard lock(dnsMutex_);
    std::vector<std::string> removed;
    const auto resolvconf = resolvconfTool();
    if (!resolvconf || !isDeviceName(interfacePrefix)) return removed;
    // openresolv lists the names it holds entries for that match a pattern;
    // a resolvconf that cannot lists none.
    std::istringstream names(runner_.runCapturing(*resolvconf, {"-i", interfacePrefix + "*"}));
    for (std::string name; names >> name;) {
        if (name.size() <= interfacePrefix.size() || name.rfind(interfacePrefix, 0) != 0 || !isDeviceName(name) ||
            ::if_nametoindex(name.c_str()) != 0)
            continue;
        if (runner_.run(*resolvconf, {"-d", name, "-f"}) == 0) removed.push_back(name);
    }
    // A run cut off between its entry and resolv.conf leaves the file
    // behind the entries; adding the same entry again would not mend it.
    runner_.run(*resolvconf, {"-u"});
    return removed;
}

} // namespace tessaron::platform
