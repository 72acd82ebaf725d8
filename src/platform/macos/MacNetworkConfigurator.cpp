/*
 * Configures a macOS tunnel interface by running ifconfig, route and scutil through the shared
 * CommandRunner, and reads gateways and path MTUs back by parsing route's printout.
 * configureInterface hands each setting to apply, which turns it into one command; a host route
 * calls defaultGateway only when its turn comes. DNS lives in one dynamic-store key per interface
 * built by dnsKey, so setDns, removeDns and removeOrphanedDns all rely on that one form.
 */
#include "platform/macos/MacNetworkConfigurator.h"

#include <net/if.h>

#include <sstream>

namespace tessaron::platform {

namespace {

const std::string ifconfig = "/sbin/ifconfig";
const std::string route = "/sbin/route";
const std::string scutil = "/usr/sbin/scutil";

// Space-separated, as scutil's d.add takes its values; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

// Strips spaces and tabs only, so a trailing carriage return stays; an all-blank string gives an
// empty one.
std::string trimmedBlanks(const std::string& s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

} // namespace

MacNetworkConfigurator::MacNetworkConfigurator(CommandRunner& runner) : runner_(runner) {}

// removeOrphanedDns takes the interface back out from between this prefix and "/DNS", so the two
// must keep the same shape.
std::string MacNetworkConfigurator::dnsKey(const std::string& iface) {
    return "State:/Network/Service/tessaron-" + iface + "/DNS";
}

std::vector<size_t> MacNetworkConfigurator::configureInterface(const std::string& iface,
                                                               const std::vector<InterfaceSetting>& settings) {
    std::vector<size_t> refused;
    // A refused setting does not stop the later ones; e.g. three settings where only the second
    // fails give {1}.
    for (size_t position = 0; position < settings.size(); ++position)
        if (apply(iface, settings[position]) != 0) refused.push_back(position);
    return refused;
}

int MacNetworkConfigurator::apply(const std::string& iface, const InterfaceSetting& setting) {
    const IpItem& item = setting.item;
    switch (setting.kind) {
    case InterfaceSetting::Kind::address:
        if (item.v6)
            return runner_.run(ifconfig, {iface, "inet6", item.text, "alias"});
        else // local address with its prefix, then the point-to-point destination
            return runner_.run(ifconfig, {iface, "inet", item.text, item.address, "alias"});
    case InterfaceSetting::Kind::mtu:
        return runner_.run(ifconfig, {iface, "mtu", std::to_string(setting.mtu)});
    case InterfaceSetting::Kind::up:
        return runner_.run(ifconfig, {iface, "up"});
    case InterfaceSetting::Kind::route:
        // -interface ties the route to the tunnel itself, with no gateway.
        return runner_.run(route, {"-q", "-n", "add", item.v6 ? "-inet6" : "-inet", item.text, "-interface", iface});
    case InterfaceSetting::Kind::hostRoute:
        // The endpoint's own address goes through the current default gateway, outside the tunnel;
        // an unknown gateway is passed as an empty argument.
        if (item.v6)
            return runner_.run(route, {"-q", "-n", "add", "-inet6", item.address + "/128", "-gateway",
                                       defaultGateway("-inet6").value_or("")});
        else
            return runner_.run(route, {"-q", "-n", "add", "-inet", item.address + "/32", "-gateway",
                                       defaultGateway("-inet").value_or("")});
    }
    // Reached only for a kind outside the enumerators, which then counts as applied.
    return 0;
}

std::optional<std::string> MacNetworkConfigurator::defaultGateway(const std::string& family) {
    // route reads a default without a family as IPv4's; a link-local IPv6
    // gateway comes with its zone ("fe80::1%en0"), as route takes it back.
    const std::string output = runner_.runCapturing(
        route, family == "-inet" ? std::vector<std::string>{"-n", "get", "default"}
                                 : std::vector<std::string>{"-n", "get", family, "default"});
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = trimmedBlanks(output.substr(start, end - start));
        if (line.rfind("gateway:", 0) == 0) return trimmedBlanks(line.substr(8));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<long long> MacNetworkConfigurator::pathMtu(const std::vector<std::string>& destinations) {
    // The largest MTU among the answers; e.g. answers of 1500 and 1400 give 1500, and answers
    // without a readable mtu are skipped.
    std::optional<long long> largest;
    const auto consider = [&](const std::vector<std::string>& args) {
        const auto mtu = routeMtu(runner_.runCapturing(route, args));
        if (mtu && (!largest || *mtu > *largest)) largest = mtu;
    };
    for (const auto& destination : destinations)
        consider({"-n", "get", destination.find(':') == std::string::npos ? "-inet" : "-inet6", destination});
    // Also reached for an empty destination list.
    if (!largest) consider({"-n", "get", "default"});
    return largest;
}

// route get ends with a row of names ("recvpipe ... mtu expire") and a row
// of their values.
std::optional<long long> MacNetworkConfigurator::routeMtu(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    const auto words = [](const std::string& line) {
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            const size_t end = line.find_first_of(" \t", at);
            out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        return out;
    };
    // Each line is tried as a header with the next as its values; e.g. names "recvpipe sendpipe
    // ssthresh rtt,msec rttvar hopcount mtu expire" over "0 0 0 0 0 0 1500 0" give 1500.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto names = words(lines[i]);
        const auto values = words(lines[i + 1]);
        for (size_t column = 0; column < names.size() && column < values.size(); ++column) {
            if (names[column] != "mtu") continue;
            const std::string& value = values[column];
            // At most nine digits keeps stoll from throwing or overflowing; an unreadable first
            // mtu column ends the search with no value instead of looking further.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            return std::stoll(value);
        }
    }
    return std::nullopt;
}

void MacNetworkConfigurator::setDns(const std::string& iface, const std::vector<std::string>& servers,
                                    const std::vector<std::string>& searchDomains) {
    // d.init starts an empty dictionary; the "*" in each d.add stores the values as an array.
    std::string script = "d.init\n";
    script += "d.add ServerAddresses * " + joined(servers) + "\n";
    if (!searchDomains.empty()) {
        script += "d.add SearchDomains * " + joined(searchDomains) + "\n";
        // The same domains are given both as search domains and as match domains.
        script += "d.add SupplementalMatchDomains * " + joined(searchDomains) + "\n";
    }
    script += "set " + dnsKey(iface) + "\n";
    // The exit status and scutil's output are not looked at.
    runner_.runWithStdin(scutil, script);
}

void MacNetworkConfigurator::removeDns(const std::string& iface) {
    runner_.runWithStdin(scutil, "remove " + dnsKey(iface) + "\n");
}

std::vector<std::string> MacNetworkConfigurator::removeOrphanedDns(const std::string& interfacePrefix) {
    // scutil lists each key as "  subKey [N] = KEY".
    const std::string before = dnsKey(""), after = "/DNS";
    const std::string keyPrefix = before.substr(0, before.size() - after.size());
    // scutil reads the pattern as a regular expression, where ".*" stands for any interface name
    // after the prefix.
    std::istringstream lines(runner_.runWithStdin(scutil, "list " + keyPrefix + interfacePrefix + ".*" + after + "\n"));
    std::vector<std::string> removed;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("= " + keyPrefix);
        if (at == std::string::npos) continue;
        const std::string key = trimmedBlanks(line.substr(at + 2));
        // A key too short to hold a name, or not ending in "/DNS", names no interface.
        if (key.size() <= keyPrefix.size() + after.size() || key.compare(key.size() - after.size(), after.size(), after) != 0)
            continue;
        const std::string iface = key.substr(keyPrefix.size(), key.size() - keyPrefix.size() - after.size());
        // Only a prefixed name without blanks or slashes that no live interface holds is removed;
        // if_nametoindex gives 0 for an unknown name, so a key for utun7 goes once utun7 is gone.
        if (iface.rfind(interfacePrefix, 0) != 0 || iface.find_first_of(" /\t\n") != std::string::npos ||
            ::if_nametoindex(iface.c_str()) != 0)
            continue;
        removeDns(iface);
        removed.push_back(iface);
    }
    return removed;
}

} // namespace tessaron::platform
