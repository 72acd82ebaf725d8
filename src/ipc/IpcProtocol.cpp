/*
 * Frames messages on a stream socket as a 4-byte length in host byte order followed by the
 * payload. Writing goes through sendAll, which passes header and payload to sendmsg as two pieces.
 * Reading goes readFrame, then recvSome, then awaitReadable: the header is gathered, its length
 * checked, then the payload arrives in chunks. An optional deadline bounds the whole read, and
 * every failure is thrown as an IpcProtocolError.
 */
#include "ipc/IpcProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessaron {

namespace {

#ifdef MSG_NOSIGNAL
// Without this, a send to a peer that has closed would raise SIGPIPE. With it, sendmsg fails with
// EPIPE and the caller gets ioError.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0; // the programs ignore SIGPIPE instead
#endif

// Size of the stack buffer each payload receive fills before its bytes are appended to the result.
constexpr size_t chunkLimit = 16384;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Header and payload in one call, without copying them into one buffer
// first: a status with hundreds of profiles is a reply of several pages.
void sendAll(int fd, std::string_view header, std::string_view payload) {
    const size_t total = header.size() + payload.size();
    size_t sent = 0;
    while (sent < total) {
        iovec parts[2];
        size_t count = 0;
        if (sent < header.size()) {
            parts[count++] = {const_cast<char*>(header.data() + sent), header.size() - sent};
        }
        // Payload bytes already out. Example: with a 4-byte header and a 10-byte payload, a first
        // sendmsg returning 7 makes sent 7. The header is then skipped and the payload resumes at
        // offset 3.
        const size_t payloadSent = sent > header.size() ? sent - header.size() : 0;
        if (payloadSent < payload.size()) {
            parts[count++] = {const_cast<char*>(payload.data() + payloadSent), payload.size() - payloadSent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
        const ssize_t n = ::sendmsg(fd, &message, sendFlags);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IpcProtocolError::ioError(errno);
        }
        sent += static_cast<size_t>(n);
    }
}

// Waits until fd has bytes to read or the deadline passes.
void awaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up so that a deadline less than a millisecond away still gets a 1 ms poll
        // instead of failing early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw IpcProtocolError::ioError(EAGAIN);
        pollfd p{fd, POLLIN, 0};
        // poll takes an int timeout, hence the clamp. A time-out returns 0 and loops back, so the
        // check at the top throws EAGAIN.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw IpcProtocolError::ioError(errno);
    }
}

// At least one and at most count bytes.
size_t recvSome(int fd, char* out, size_t count, const Deadline& deadline) {
#ifdef MSG_DONTWAIT
    // Bytes already there are taken without waiting for poll to say so
    // (they mostly are: a request arrives in one piece); the deadline holds
    // all the same.
    if (deadline) {
        for (;;) {
            // Checked before every attempt, so a peer trickling bytes cannot stretch the read past
            // the deadline.
            if (std::chrono::steady_clock::now() >= *deadline) throw IpcProtocolError::ioError(EAGAIN);
            ssize_t n = ::recv(fd, out, count, MSG_DONTWAIT);
            if (n == 0) throw IpcProtocolError::connectionClosed();
            if (n > 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw IpcProtocolError::ioError(errno);
            // Nothing is waiting yet, so block in poll until the socket is readable or the
            // deadline passes, then retry the non-blocking recv.
            awaitReadable(fd, *deadline);
        }
    }
#endif
    for (;;) {
        if (deadline) awaitReadable(fd, *deadline);
        ssize_t n = ::recv(fd, out, count, 0);
        if (n == 0) throw IpcProtocolError::connectionClosed();
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IpcProtocolError::ioError(errno);
        }
        return static_cast<size_t>(n);
    }
}

std::string readFrame(int fd, const Deadline& deadline) {
    char header[4];
    // The four header bytes may arrive split across receives.
    for (size_t got = 0; got < sizeof header;) got += recvSome(fd, header + got, sizeof header - got, deadline);
    int32_t length;
    std::memcpy(&length, header, sizeof length);
    // One unsigned comparison covers both ends. 0 wraps to 4294967295 and any negative lands at
    // 2147483647 or more, so only 1 to ipcMaxMessageBytes (1048576) passes.
    if (static_cast<uint32_t>(length) - 1u >= static_cast<uint32_t>(ipcMaxMessageBytes))
        throw IpcProtocolError::invalidLength(length);
    // Appended as it arrives, so a header alone costs nothing.
    std::string payload;
    char chunk[chunkLimit];
    const auto total = static_cast<size_t>(length);
    while (payload.size() < total) {
        const size_t n = recvSome(fd, chunk, std::min(total - payload.size(), sizeof chunk), deadline);
        payload.append(chunk, n);
    }
    return payload;
}

} // namespace

// value() holds the announced length here, the errno for ioError, and 0 for connectionClosed.
IpcProtocolError IpcProtocolError::invalidLength(int32_t length) {
    return IpcProtocolError(Kind::invalidLength, length, "invalidLength(" + std::to_string(length) + ")");
}

IpcProtocolError IpcProtocolError::ioError(int errorNumber) {
    return IpcProtocolError(Kind::ioError, errorNumber, "ioError(" + std::to_string(errorNumber) + ")");
}

IpcProtocolError IpcProtocolError::connectionClosed() {
    return IpcProtocolError(Kind::connectionClosed, 0, "connectionClosed");
}

std::string IpcProtocol::readMessage(int fd) { return readFrame(fd, std::nullopt); }

std::string IpcProtocol::readMessage(int fd, std::chrono::steady_clock::time_point deadline) {
    return readFrame(fd, deadline);
}

void IpcProtocol::writeMessage(int fd, std::string_view data) {
    // The length field is signed 32-bit, so a payload longer than INT32_MAX cannot be announced.
    if (data.size() > static_cast<size_t>(INT32_MAX)) throw IpcProtocolError::ioError(EMSGSIZE);
    const int32_t length = static_cast<int32_t>(data.size());
    sendAll(fd, std::string_view(reinterpret_cast<const char*>(&length), sizeof length), data);
}

} // namespace tessaron
