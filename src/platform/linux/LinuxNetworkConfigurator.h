#pragma once
#include "platform/CommandRunner.h"
#include "platform/NetworkConfigurator.h"

#include <functional>
#include <string_view>

namespace tessaron::platform {

struct LinuxNetworkPaths {
    std::string ip = "/usr/sbin/ip";
    std::string resolvectl = "/usr/bin/resolvectl";
    // Present while systemd-resolved runs.
    std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
};

// iproute2 for addresses, link state and routes; DNS through systemd-resolved
// when it runs, otherwise left alone with one log line.
class LinuxNetworkConfigurator final : public NetworkConfigurator {
public:
    LinuxNetworkConfigurator(CommandRunner& runner, std::function<void(std::string_view)> log,
                             LinuxNetworkPaths paths = {});

    void addAddress(const std::string& iface, const IpItem& item) override;
    void setMtu(const std::string& iface, long long mtu) override;
    void setUp(const std::string& iface) override;
    void addRoute(const std::string& iface, const IpItem& item) override;
    std::optional<std::string> defaultGatewayV4() override;
    void addHostRoute(const std::string& hostV4, const std::optional<std::string>& gateway) override;
    void setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::vector<std::string>& searchDomains) override;
    void removeDns(const std::string& iface) override;

private:
    bool resolvedRuns() const;

    CommandRunner& runner_;
    std::function<void(std::string_view)> log_;
    LinuxNetworkPaths paths_;
    bool dnsNoticeLogged_ = false;
};

} // namespace tessaron::platform
