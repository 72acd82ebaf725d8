/*
 * Applies one timeout as both the receive and the send timeout of a socket, split into whole
 * seconds and remaining microseconds.
 */
#include "platform/SocketTimeouts.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace tessaron::platform {

void setSocketTimeouts(int fd, std::chrono::microseconds timeout) {
    timeval tv{};
    // For example, 2,500,000 gives 2 s and 500,000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace tessaron::platform
