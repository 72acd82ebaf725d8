#include "ipc/IpcProtocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessaron {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0; // the programs ignore SIGPIPE instead
#endif

constexpr size_t scratchLimit = 65536;

void sendAll(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, sendFlags);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IpcProtocolError::ioError(errno);
        }
        sent += static_cast<size_t>(n);
    }
}

void recvExactly(int fd, char* out, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(fd, out + got, std::min(count - got, scratchLimit), 0);
        if (n == 0) throw IpcProtocolError::connectionClosed();
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IpcProtocolError::ioError(errno);
        }
        got += static_cast<size_t>(n);
    }
}

} // namespace

IpcProtocolError IpcProtocolError::invalidLength(int32_t length) {
    return IpcProtocolError(Kind::invalidLength, length, "invalidLength(" + std::to_string(length) + ")");
}

IpcProtocolError IpcProtocolError::ioError(int errorNumber) {
    return IpcProtocolError(Kind::ioError, errorNumber, "ioError(" + std::to_string(errorNumber) + ")");
}

IpcProtocolError IpcProtocolError::connectionClosed() {
    return IpcProtocolError(Kind::connectionClosed, 0, "connectionClosed");
}

std::string IpcProtocol::readMessage(int fd) {
    char header[4];
    recvExactly(fd, header, sizeof header);
    int32_t length;
    std::memcpy(&length, header, sizeof length);
    if (static_cast<uint32_t>(length) - 1u >= static_cast<uint32_t>(ipcMaxMessageBytes))
        throw IpcProtocolError::invalidLength(length);
    // The payload is received straight into the result, whose buffer grows
    // with what arrived: a header alone costs its first 4 KiB, not the
    // length it claims.
    const size_t total = static_cast<size_t>(length);
    std::string payload;
    while (payload.size() < total) {
        const size_t got = payload.size();
        const size_t chunk = std::min(total - got, std::max<size_t>(got, 4096));
        payload.resize(got + chunk);
        recvExactly(fd, payload.data() + got, chunk);
    }
    return payload;
}

void IpcProtocol::writeMessage(int fd, std::string_view data) {
    if (data.size() > static_cast<size_t>(INT32_MAX)) throw IpcProtocolError::ioError(EMSGSIZE);
    const int32_t length = static_cast<int32_t>(data.size());
    std::string frame;
    frame.reserve(sizeof length + data.size());
    frame.append(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(data);
    sendAll(fd, frame.data(), frame.size());
}

} // namespace tessaron
