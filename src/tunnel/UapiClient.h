#pragma once
#include "ipc/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

class UapiError : public Error {
public:
    enum class Kind { connectFailed, protocolError, operationFailed };
    static UapiError connectFailed(const std::string& iface, int32_t errnoValue);
    static UapiError protocolError(const std::string& text);
    static UapiError operationFailed(int32_t errnoValue);
    Kind kind() const { return kind_; }
    int32_t errnoValue() const { return errno_; }

private:
    UapiError(Kind kind, int32_t errnoValue, std::string text)
        : Error(std::move(text)), kind_(kind), errno_(errnoValue) {}
    Kind kind_;
    int32_t errno_;
};

// Where the control sockets live and how long one send or receive may wait:
// a wireguard-go that accepts but never answers must not hold the caller.
struct UapiOptions {
    std::string socketDirectory = "/var/run/wireguard";
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
};

// Talks to a running wireguard-go over its control socket, one connection
// per call.
class UapiClient {
public:
    // Where the one line telling of a refused set request goes; none: the log.
    using RefusalLog = std::function<void(const std::string& line)>;
    static void applyConfig(const std::string& iface, const std::string& setRequest, const UapiOptions& options = {},
                            const RefusalLog& refused = {});

    // The newest handshake over all peers (0 when none), or none when the
    // exchange failed.
    static std::optional<int64_t> latestHandshakeEpoch(const std::string& iface, const UapiOptions& options = {});
    // The largest "last_handshake_time_sec=" of a get reply; 0 when there is
    // none, and for a value that is no signed 64-bit decimal number.
    static int64_t latestHandshakeIn(std::string_view getReply);

    // True when something listens on the interface's control socket; a socket
    // file left behind by a killed wireguard-go refuses the connection.
    static bool isListening(const std::string& iface, const UapiOptions& options = {});

    static std::string socketPath(const std::string& iface, const UapiOptions& options = {});

private:
    static std::string exchange(const std::string& iface, const std::string& request, const UapiOptions& options);
};

} // namespace tessaron
