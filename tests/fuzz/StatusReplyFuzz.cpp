// Untrusted status replies, read as the client reads them (nesting bounded
// while parsing): reading never fails, every field it yields is in range, and
// the auto-connect policy a reply sets survives its file.
#include "base/JsonText.h"
#include "daemon/AutoConnectConfig.h"
#include "daemon/StatusReply.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

using namespace tessaron;

namespace {

bool isIpLiteral(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ParsedJson reply = parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply.value) return 0;
    const StatusReply r = StatusReply::read(*reply.value);

    if (r.heartbeatIntervalMinutes < 1 || r.heartbeatIntervalMinutes > StatusReply::maxHeartbeatIntervalMinutes)
        std::abort();
    if (r.serverVpnIp && !isIpLiteral(*r.serverVpnIp)) std::abort();
    if (r.serverHealthPort < 0 || r.serverHealthPort > 65535) std::abort();
    for (const auto& network : r.trustedNetworks)
        if (network.subnet.empty()) std::abort();
    for (const auto& [profile, cidrs] : r.remoteLanCidrs)
        if (profile.empty() || cidrs.empty()) std::abort();
    for (const auto& carried : r.carriedProfiles)
        if (carried.fileName.empty() || carried.content.empty()) std::abort();
    for (const auto* name : {&r.pendingConnect, &r.pendingDisconnect, &r.pendingDelete})
        if (*name && (*name)->empty()) std::abort();

    const AutoConnectPolicy policy{r.autoConnectEnabled, r.autoConnectEnabled, r.autoConnectProfileName,
                                   r.trustedNetworks};
    if (AutoConnectPolicy::decode(policy.encode()) != policy) std::abort();
    return 0;
}
