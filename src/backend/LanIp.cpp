/*
 * Finds the local IPv4 address the kernel would use as the source towards a given IPv4 literal, by
 * connecting a UDP socket and reading back the address it was bound to, without sending anything;
 * each failure yields the empty text.
 */
#include "backend/LanIp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaron {

namespace {

// A UDP connect needs some port, but no datagram is ever sent, so any value serves.
constexpr uint16_t kRouteProbePort = 65530;

struct SocketCloser {
    int fd;
    ~SocketCloser() { ::close(fd); }
};

} // namespace

std::string getLanIp(const std::string& probeTarget) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kRouteProbePort);
    if (inet_pton(AF_INET, probeTarget.c_str(), &target.sin_addr) != 1) return {};

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Closes the socket on each return below.
    SocketCloser closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return {};
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
    return text;
}

} // namespace tessaron
