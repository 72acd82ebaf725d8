/*
 * Gets the user id of the process on the other end of a Unix socket through SO_PEERCRED; none when
 * the call fails or fills fewer bytes than a ucred.
 */
#include "platform/PeerCredentials.h"

#include <sys/socket.h>

namespace tessaron::platform {

std::optional<uid_t> peerUserId(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

} // namespace tessaron::platform
