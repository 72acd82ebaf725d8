#include "backend/Verifier.h"

#include <arpa/inet.h>

#include <chrono>
#include <cmath>

#include "backend/HttpSession.h"

namespace tessaron::Verifier {

namespace {

bool isIpv4Literal(const std::string& ip) {
    in_addr address{};
    return inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

std::chrono::milliseconds toMilliseconds(double seconds) {
    constexpr double longest = 24.0 * 3600.0;
    if (!(seconds > 0.001)) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, longest) * 1000.0));
}

} // namespace

asio::awaitable<bool> probeGatewayHealth(asio::thread_pool& blockingPool, std::string ip, int port,
                                         double timeoutSeconds) {
    // Without certificate checks the address alone says whom we talk to, so
    // only a literal address is accepted, never a name to be resolved.
    if (!isIpv4Literal(ip) || port < 0 || port > 65535) co_return false;
    HttpRequest request;
    request.url = "https://" + ip + ":" + std::to_string(port) + "/health";
    if (!HttpSession::isValidUrl(request.url)) co_return false;
    request.idleTimeout = toMilliseconds(timeoutSeconds);
    request.verifyPeer = false;
    // Each probe has a session of its own and shares nothing with others.
    auto transfer = [request] { return HttpSession().perform(request); };
    const HttpResult result = co_await offload(blockingPool, std::move(transfer));
    co_return result.replied && result.status == 200;
}

} // namespace tessaron::Verifier
