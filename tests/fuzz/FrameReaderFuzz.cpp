// Feeds arbitrary bytes to the frame reader through a real socket and, when
// a frame comes out, to the request decoder behind it.
#include "ipc/IpcMessages.h"
#include "ipc/IpcProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    try {
        std::string payload = tessaron::IpcProtocol::readMessage(fds[0]);
        if (payload.empty() || payload.size() > static_cast<size_t>(tessaron::ipcMaxMessageBytes)) std::abort();
        tessaron::PipeCommand::fromJson(payload);
    } catch (const tessaron::Error&) {
    }
    ::close(fds[0]);
    return 0;
}
