/*
 * Lists the IPv4 addresses the interfaces carry, each with its interface name, numeric address and
 * optional netmask. All come from one getifaddrs snapshot, which is freed when the function
 * returns.
 */
#include "platform/InterfaceAddresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace tessaron::platform {

namespace {

std::optional<std::string> numericHost(const sockaddr* address) {
    // Entries with no address or of another family give none, so IPv6 and link-layer entries are
    // skipped.
    if (!address || address->sa_family != AF_INET) return std::nullopt;
    char host[1025];
    // The IPv4 length passed here holds only because of the family check above.
    if (::getnameinfo(address, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::nullopt;
    return std::string(host);
}

} // namespace

std::vector<InterfaceAddress> ipv4InterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> release(list, &::freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        auto address = numericHost(entry->ifa_addr);
        if (!address || !entry->ifa_name) continue;
        // A netmask that cannot be rendered leaves the entry in place without one.
        out.push_back({entry->ifa_name, std::move(*address), numericHost(entry->ifa_netmask)});
    }
    return out;
}

} // namespace tessaron::platform
