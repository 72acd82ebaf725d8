#include "platform/macos/MacNetworkConfigurator.h"

namespace tessaron::platform {

namespace {

const std::string ifconfig = "/sbin/ifconfig";
const std::string route = "/sbin/route";
const std::string scutil = "/usr/sbin/scutil";

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

std::string trimmedBlanks(const std::string& s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

} // namespace

MacNetworkConfigurator::MacNetworkConfigurator(CommandRunner& runner) : runner_(runner) {}

std::string MacNetworkConfigurator::dnsKey(const std::string& iface) {
    return "State:/Network/Service/tessaron-" + iface + "/DNS";
}

void MacNetworkConfigurator::configureInterface(const std::string& iface,
                                                const std::vector<InterfaceSetting>& settings) {
    for (const auto& setting : settings) apply(iface, setting);
}

void MacNetworkConfigurator::apply(const std::string& iface, const InterfaceSetting& setting) {
    const IpItem& item = setting.item;
    switch (setting.kind) {
    case InterfaceSetting::Kind::address:
        if (item.v6)
            runner_.run(ifconfig, {iface, "inet6", item.text, "alias"});
        else // local address with its prefix, then the point-to-point destination
            runner_.run(ifconfig, {iface, "inet", item.text, item.address, "alias"});
        return;
    case InterfaceSetting::Kind::mtu:
        runner_.run(ifconfig, {iface, "mtu", std::to_string(setting.mtu)});
        return;
    case InterfaceSetting::Kind::up:
        runner_.run(ifconfig, {iface, "up"});
        return;
    case InterfaceSetting::Kind::route:
        runner_.run(route, {"-q", "-n", "add", item.v6 ? "-inet6" : "-inet", item.text, "-interface", iface});
        return;
    case InterfaceSetting::Kind::hostRoute:
        runner_.run(route,
                    {"-q", "-n", "add", "-inet", item.address + "/32", "-gateway", defaultGatewayV4().value_or("")});
        return;
    }
}

std::optional<std::string> MacNetworkConfigurator::defaultGatewayV4() {
    const std::string output = runner_.runCapturing(route, {"-n", "get", "default"});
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

void MacNetworkConfigurator::setDns(const std::string& iface, const std::vector<std::string>& servers,
                                    const std::vector<std::string>& searchDomains) {
    std::string script = "d.init\n";
    script += "d.add ServerAddresses * " + joined(servers) + "\n";
    if (!searchDomains.empty()) {
        script += "d.add SearchDomains * " + joined(searchDomains) + "\n";
        script += "d.add SupplementalMatchDomains * " + joined(searchDomains) + "\n";
    }
    script += "set " + dnsKey(iface) + "\n";
    runner_.runWithStdin(scutil, script);
}

void MacNetworkConfigurator::removeDns(const std::string& iface) {
    runner_.runWithStdin(scutil, "remove " + dnsKey(iface) + "\n");
}

} // namespace tessaron::platform
