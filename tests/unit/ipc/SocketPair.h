#pragma once
// A connected pair of stream sockets for the framing tests: a writes, b reads,
// or the other way round; closeB lets a test hang up one end.
#include <sys/socket.h>
#include <unistd.h>

namespace tessaron::testing {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) a = fds[0], b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    void closeB() {
        ::close(b);
        b = -1;
    }
};

} // namespace tessaron::testing
