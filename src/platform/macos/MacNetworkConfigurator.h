#pragma once
#include "platform/CommandRunner.h"
#include "platform/NetworkConfigurator.h"

namespace tessaron::platform {

// ifconfig and route for the utun interface, one dynamic-store DNS entry per
// tunnel through scutil.
class MacNetworkConfigurator final : public NetworkConfigurator {
public:
    explicit MacNetworkConfigurator(CommandRunner& runner);

    static std::string dnsKey(const std::string& iface);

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
    CommandRunner& runner_;
};

} // namespace tessaron::platform
