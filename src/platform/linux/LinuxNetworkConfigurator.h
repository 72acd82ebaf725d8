#pragma once
#include "platform/CommandRunner.h"
#include "platform/NetworkConfigurator.h"
#include "platform/RouteLookup.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace tessaron::platform {

struct LinuxNetworkPaths {
    std::string ip = "/usr/sbin/ip";
    std::string resolvectl = "/usr/bin/resolvectl";
    // systemd-resolved's varlink socket: it runs when the socket takes a
    // connection; the file stays behind when it is stopped.
    std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
    // The resolvconf interface (openresolv or Debian's resolvconf), the
    // first of these that is an executable file.
    std::vector<std::string> resolvconf = {"/usr/sbin/resolvconf", "/sbin/resolvconf"};
    // The resolver configuration, resolvconf's to write when its first line
    // says resolvconf generated it.
    std::string resolvConf = "/etc/resolv.conf";
};

// iproute2 for addresses, link state and routes, all of a tunnel's in one
// run of ip, so that a profile's many routes cost no process each; the
// path's MTU and the default gateways read from the routing table, so that
// a bring-up starts no process to learn them; DNS through systemd-resolved
// when it answers, else through the resolvconf interface where one is
// installed (both looked up at each call, so that a switch between them
// needs no restart), else left alone with a line naming the tunnel at its
// bring-up. The DNS tools run one at a time: openresolv sleeps a whole
// second when its lock is taken.
class LinuxNetworkConfigurator final : public NetworkConfigurator {
public:
    // log: a line for the daemon's log, error or not.
    using Log = std::function<void(bool error, std::string_view line)>;
    // Reads routes through the routing socket.
    LinuxNetworkConfigurator(CommandRunner& runner, Log log, LinuxNetworkPaths paths = {});
    LinuxNetworkConfigurator(CommandRunner& runner, RouteLookup& routes, Log log, LinuxNetworkPaths paths = {});

    // Every setting is tried; those the kernel refuses are counted in one
    // error line that names the first of them.
    std::vector<size_t> configureInterface(const std::string& iface,
                                           const std::vector<InterfaceSetting>& settings) override;
    // As wg-quick reckons it: the largest of the destinations' routes' MTUs
    // (each the route's own, else its device's), else the first IPv4
    // default route's.
    std::optional<long long> pathMtu(const std::vector<std::string>& destinations) override;
    void setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::vector<std::string>& searchDomains) override;
    void removeDns(const std::string& iface) override;
    // Entries of the resolvconf interface only: systemd-resolved forgets a
    // link's settings when the link goes. Its files are then brought in line
    // with its entries.
    std::vector<std::string> removeOrphanedDns(const std::string& interfacePrefix) override;

    // The first IPv4 default gateway.
    std::optional<std::string> defaultGatewayV4();
    // The first IPv6 default gateway and the device it is reached on.
    struct Gateway6 {
        std::string address;
        std::string device;
    };
    std::optional<Gateway6> defaultGatewayV6();

private:
    // systemd-resolved answers on its socket and resolvectl is there to tell it.
    bool resolvedAnswers() const;
    std::optional<std::string> resolvconfTool() const;
    // The positions in commands of the lines ip names as failed; none when it
    // names none.
    static std::vector<size_t> failedLines(const std::vector<std::string>& commands, const FedOutcome& outcome);
    void reportRefused(const std::string& iface, const std::vector<std::string>& commands, const FedOutcome& outcome,
                       const std::vector<size_t>& failed) const;

    CommandRunner& runner_;
    std::unique_ptr<RouteLookup> ownRoutes_;
    RouteLookup& routes_;
    Log log_;
    LinuxNetworkPaths paths_;
    std::mutex dnsMutex_; // held while a DNS tool runs
};

} // namespace tessaron::platform
