#pragma once
// Which name servers a host lookup asks; plain values, so that components
// that never wait (the tunnel engine's options) can carry them.
#include <string>
#include <vector>

namespace tessaron {

struct HostLookupOptions {
    // The resolver configuration read for name servers, search domains and
    // options; empty: the system's (/etc/resolv.conf).
    std::string resolvConf;
    // Name servers as "address" or "address:port", asked instead of those of
    // resolvConf; empty: those.
    std::vector<std::string> servers;
};

} // namespace tessaron
