#pragma once
#include "platform/CommandRunner.h"
#include "platform/NetworkConfigurator.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

// ifconfig and route for the utun interface, one dynamic-store DNS entry per
// tunnel through scutil.
class MacNetworkConfigurator final : public NetworkConfigurator {
public:
    explicit MacNetworkConfigurator(CommandRunner& runner);

    static std::string dnsKey(const std::string& iface);

    // One command per setting, in order; a host route looks the gateway up
    // when its turn comes. A command that ends other than with status 0 is
    // its setting refused.
    std::vector<size_t> configureInterface(const std::string& iface,
                                           const std::vector<InterfaceSetting>& settings) override;
    // One route get per destination, then for the default route when none answered.
    std::optional<long long> pathMtu(const std::vector<std::string>& destinations) override;
    void setDns(const std::string& iface, const std::vector<std::string>& servers,
                const std::vector<std::string>& searchDomains) override;
    void removeDns(const std::string& iface) override;
    // The tunnels' keys in the dynamic store whose interface is gone.
    std::vector<std::string> removeOrphanedDns(const std::string& interfacePrefix) override;

private:
    int apply(const std::string& iface, const InterfaceSetting& setting);
    // family: "-inet" or "-inet6".
    std::optional<std::string> defaultGateway(const std::string& family);
    static std::optional<long long> routeMtu(const std::string& output);

    CommandRunner& runner_;
};

} // namespace tessaron::platform
