#pragma once
#include <string>

#include "base/Runtime.h"

namespace tessaron::Verifier {

// Asks the VPN gateway through the tunnel whether it is healthy: an HTTPS GET
// of "/health" on ip (an IPv4 literal) and port. True exactly for a 200 reply.
// The gateway's certificate is not evaluated (it has none a client could
// check); the request carries no key and no header of the program's own.
// The transfer runs on blockingPool and ends after timeoutSeconds without data.
asio::awaitable<bool> probeGatewayHealth(asio::thread_pool& blockingPool, std::string ip, int port,
                                         double timeoutSeconds);

} // namespace tessaron::Verifier
