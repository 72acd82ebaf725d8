#include "platform/linux/LinuxNetworkConfigurator.h"

#include <arpa/inet.h>
#include <sys/stat.h>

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

} // namespace

LinuxNetworkConfigurator::LinuxNetworkConfigurator(CommandRunner& runner, std::function<void(std::string_view)> log,
                                                   LinuxNetworkPaths paths)
    : runner_(runner), log_(std::move(log)), paths_(std::move(paths)) {}

void LinuxNetworkConfigurator::addAddress(const std::string& iface, const IpItem& item) {
    runner_.run(paths_.ip, {item.v6 ? "-6" : "-4", "address", "add", decimalItem(item), "dev", iface});
}

void LinuxNetworkConfigurator::setMtu(const std::string& iface, long long mtu) {
    runner_.run(paths_.ip, {"link", "set", "dev", iface, "mtu", std::to_string(mtu)});
}

void LinuxNetworkConfigurator::setUp(const std::string& iface) {
    runner_.run(paths_.ip, {"link", "set", "dev", iface, "up"});
}

void LinuxNetworkConfigurator::addRoute(const std::string& iface, const IpItem& item) {
    runner_.run(paths_.ip, {item.v6 ? "-6" : "-4", "route", "add", maskedRoute(item), "dev", iface});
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

void LinuxNetworkConfigurator::addHostRoute(const std::string& hostV4, const std::optional<std::string>& gateway) {
    // Without a gateway the endpoint is reached directly; there is nothing to pin.
    if (!gateway || gateway->empty()) return;
    runner_.run(paths_.ip, {"-4", "route", "replace", hostV4 + "/32", "via", *gateway});
}

bool LinuxNetworkConfigurator::resolvedRuns() const {
    struct stat st{};
    return ::stat(paths_.resolvedSocket.c_str(), &st) == 0;
}

void LinuxNetworkConfigurator::setDns(const std::string& iface, const std::vector<std::string>& servers,
                                      const std::vector<std::string>& searchDomains) {
    if (!resolvedRuns()) {
        if (!dnsNoticeLogged_ && log_) log_("systemd-resolved is not running; tunnel DNS servers are not applied");
        dnsNoticeLogged_ = true;
        return;
    }
    std::vector<std::string> args{"dns", iface};
    args.insert(args.end(), servers.begin(), servers.end());
    runner_.run(paths_.resolvectl, args);
    if (!searchDomains.empty()) {
        // The domains are the profile's text: none of them may pass for an option.
        std::vector<std::string> domainArgs{"--", "domain", iface};
        domainArgs.insert(domainArgs.end(), searchDomains.begin(), searchDomains.end());
        runner_.run(paths_.resolvectl, domainArgs);
    }
}

void LinuxNetworkConfigurator::removeDns(const std::string& iface) {
    if (!resolvedRuns()) return;
    runner_.run(paths_.resolvectl, {"revert", iface});
}

} // namespace tessaron::platform
