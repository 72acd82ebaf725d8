#pragma once
#include "base/HostLookup.h"
#include "tunnel/TunnelEngine.h"

#include <chrono>
#include <string>

namespace tessaron {

// Looks a profile's endpoint host names up before its bring-up, all of them
// within one deadline, asynchronously on the daemon's io_context (c-ares,
// which reads /etc/hosts and the resolver configuration as the system's
// resolver does). No thread waits for a name server: one that never answers
// costs a connect its deadline and nothing after it.
class EndpointLookup {
public:
    // io: an executor of the io_context itself; the name servers and the
    // deadline are the engine's.
    EndpointLookup(asio::any_io_executor io, const TunnelEngineOptions& engine);

    // The address of each endpoint name of config, as TunnelEngine::up takes
    // them: a name's IPv4 address when it has one, else its IPv6 address.
    // Throws WireGuardConfig::ParseError for a profile the engine cannot
    // read, and TunnelEngineError::endpointUnresolved naming the first name in
    // the profile that has no address, or none by the deadline.
    asio::awaitable<EndpointAddresses> addressesFor(std::string config) const;

private:
    HostLookup hosts_;
    std::chrono::milliseconds deadline_;
};

} // namespace tessaron
