#include "platform/linux/LinuxNetworkConfigurator.h"

#include "platform/AtomicFile.h"
#include "platform/linux/RtnetlinkRouteLookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// A path's MTU as wg-quick takes it from ip's output: the route's own, else
// its device's.
std::optional<long long> mtuOf(const RoutePath& path) {
    const auto mtu = path.mtu ? path.mtu : path.deviceMtu;
    if (mtu && *mtu > 0) return mtu;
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
    : runner_(runner), ownRoutes_(std::make_unique<RtnetlinkRouteLookup>()), routes_(*ownRoutes_),
      log_(std::move(log)), paths_(std::move(paths)) {}

LinuxNetworkConfigurator::LinuxNetworkConfigurator(CommandRunner& runner, RouteLookup& routes, Log log,
                                                   LinuxNetworkPaths paths)
    : runner_(runner), routes_(routes), log_(std::move(log)), paths_(std::move(paths)) {}

std::vector<size_t> LinuxNetworkConfigurator::configureInterface(const std::string& iface,
                                                                 const std::vector<InterfaceSetting>& settings) {
    // Looked up once, when a host route needs it.
    std::optional<std::optional<std::string>> gateway;
    std::optional<std::optional<Gateway6>> gateway6;
    std::vector<std::string> commands;
    // The setting each command carries out: a host route without a gateway has none.
    std::vector<size_t> settingOf;
    commands.reserve(settings.size());
    for (size_t position = 0; position < settings.size(); ++position) {
        const InterfaceSetting& setting = settings[position];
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
        settingOf.resize(commands.size(), position);
    }
    if (commands.empty()) return {};
    std::string script;
    for (const auto& command : commands) script += command + "\n";
    const FedOutcome outcome = runner_.runFed(paths_.ip, batchArguments, script);
    std::vector<size_t> every(settings.size());
    for (size_t position = 0; position < every.size(); ++position) every[position] = position;
    if (!outcome.started) {
        if (log_) log_(true, "Interface " + iface + ": " + paths_.ip + " could not be run");
        return every;
    }
    if (outcome.status == 0) return {};
    const std::vector<size_t> failed = failedLines(commands, outcome);
    reportRefused(iface, commands, outcome, failed);
    if (failed.empty()) return every;
    std::vector<size_t> refused;
    for (const size_t line : failed)
        if (refused.empty() || refused.back() != settingOf[line]) refused.push_back(settingOf[line]);
    return refused;
}

std::vector<size_t> LinuxNetworkConfigurator::failedLines(const std::vector<std::string>& commands,
                                                          const FedOutcome& outcome) {
    std::vector<size_t> failed;
    for (size_t at = outcome.errorOutput.find(failedLine); at != std::string::npos;
         at = outcome.errorOutput.find(failedLine, at + failedLine.size())) {
        size_t number = 0;
        for (size_t i = at + failedLine.size(); i < outcome.errorOutput.size(); ++i) {
            const char c = outcome.errorOutput[i];
            if (c < '0' || c > '9') break;
            number = number * 10 + static_cast<size_t>(c - '0');
            if (number > commands.size()) break;
        }
        // ip names them in order, each once; anything else is no line of ours.
        if (number >= 1 && number <= commands.size() && (failed.empty() || failed.back() < number - 1))
            failed.push_back(number - 1);
    }
    return failed;
}

void LinuxNetworkConfigurator::reportRefused(const std::string& iface, const std::vector<std::string>& commands,
                                             const FedOutcome& outcome, const std::vector<size_t>& failed) const {
    if (!log_) return;
    size_t refused = 0;
    for (size_t at = outcome.errorOutput.find(failedLine); at != std::string::npos;
         at = outcome.errorOutput.find(failedLine, at + failedLine.size()))
        ++refused;
    std::string line = "Interface " + iface + ": ";
    if (refused == 0)
        line += "ip ended with status " + std::to_string(outcome.status) + " while applying " +
                std::to_string(commands.size()) + " settings";
    else
        line += std::to_string(refused) + " of " + std::to_string(commands.size()) + " settings refused";
    if (!failed.empty()) line += ", the first: " + commands[failed.front()];
    log_(true, line);
}

std::optional<std::string> LinuxNetworkConfigurator::defaultGatewayV4() {
    for (const auto& path : routes_.defaultRoutes(false))
        if (path.gateway) return path.gateway;
    return std::nullopt;
}

std::optional<LinuxNetworkConfigurator::Gateway6> LinuxNetworkConfigurator::defaultGatewayV6() {
    // The device's name reaches ip again as a word of a batch line.
    for (const auto& path : routes_.defaultRoutes(true))
        if (path.gateway && path.device && isDeviceName(*path.device)) return Gateway6{*path.gateway, *path.device};
    return std::nullopt;
}

std::optional<long long> LinuxNetworkConfigurator::pathMtu(const std::vector<std::string>& destinations) {
    std::optional<long long> largest;
    for (const auto& path : routes_.pathsTo(destinations)) {
        const auto mtu = path ? mtuOf(*path) : std::nullopt;
        if (mtu && (!largest || *mtu > *largest)) largest = mtu;
    }
    if (largest) return largest;
    const auto defaults = routes_.defaultRoutes(false);
    return defaults.empty() ? std::nullopt : mtuOf(defaults.front());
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

namespace {

// openresolv and Debian's resolvconf both say so in the file's first line.
bool generatedByResolvconf(const std::string& path) {
    std::optional<std::string> text;
    try {
        text = readFile(path);
    } catch (const std::exception&) {
    }
    if (!text) return false;
    std::string first = text->substr(0, text->find('\n'));
    std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::tolower(c); });
    return first.rfind('#', 0) == 0 && first.find("generated by resolvconf") != std::string::npos;
}

} // namespace

std::vector<std::string> LinuxNetworkConfigurator::removeOrphanedDns(const std::string& interfacePrefix) {
    std::lock_guard lock(dnsMutex_);
    std::vector<std::string> removed;
    const auto resolvconf = resolvconfTool();
    if (!resolvconf || !isDeviceName(interfacePrefix)) return removed;
    // openresolv lists the names it holds entries for that match a pattern;
    // a resolvconf that cannot lists none.
    std::istringstream names(runner_.runCapturing(*resolvconf, {"-i", interfacePrefix + "*"}));
    bool holdsOurs = false;
    for (std::string name; names >> name;) {
        if (name.size() <= interfacePrefix.size() || name.rfind(interfacePrefix, 0) != 0 || !isDeviceName(name))
            continue;
        holdsOurs = true;
        if (::if_nametoindex(name.c_str()) != 0) continue;
        if (runner_.run(*resolvconf, {"-d", name, "-f"}) == 0) removed.push_back(name);
    }
    // A run cut off between its entry and resolv.conf leaves the file
    // behind the entries; adding the same entry again would not mend it.
    // Only where resolv.conf is resolvconf's: elsewhere it is another tool's
    // to write, even with resolvconf installed.
    if (holdsOurs || generatedByResolvconf(paths_.resolvConf)) runner_.run(*resolvconf, {"-u"});
    return removed;
}

} // namespace tessaron::platform
