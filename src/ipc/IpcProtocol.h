#pragma once
// One framed message on a connected stream socket: a signed 32-bit length in
// host byte order, then that many payload bytes. The caller owns the socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/Error.h"

namespace tessaron {

inline constexpr int32_t ipcMaxMessageBytes = 1 << 20;

class IpcProtocolError : public Error {
public:
    enum class Kind { invalidLength, ioError, connectionClosed };

    static IpcProtocolError invalidLength(int32_t length);
    static IpcProtocolError ioError(int errorNumber);
    static IpcProtocolError connectionClosed();

    Kind kind() const { return kind_; }
    int64_t value() const { return value_; }

private:
    IpcProtocolError(Kind kind, int64_t value, std::string text)
        : Error(std::move(text)), kind_(kind), value_(value) {}
    Kind kind_;
    int64_t value_;
};

struct IpcProtocol {
    // Blocking; throws IpcProtocolError. A header announcing a length outside
    // 1 to ipcMaxMessageBytes is refused before any payload is read, and the
    // payload's buffer grows with the bytes that arrive, never with the
    // length a header merely announces.
    static std::string readMessage(int fd);
    // The same, with the whole message due by deadline: a peer that sends
    // a byte now and then cannot hold the reader longer. Past it the read
    // fails with ioError(EAGAIN), as a receive time-out does.
    static std::string readMessage(int fd, std::chrono::steady_clock::time_point deadline);
    // A payload longer than a 32-bit length can announce is refused before
    // any byte is sent. A peer that has gone gives ioError, never a signal.
    static void writeMessage(int fd, std::string_view data);
};

} // namespace tessaron
