// The reply to a UAPI get comes from whatever listens on the control
// socket: its handshake time is never negative and never taken from
// anything but a "last_handshake_time_sec=" line.
#include "tunnel/UapiClient.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tessaron::UapiClient;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const int64_t latest = UapiClient::latestHandshakeIn(reply);
    if (latest < 0) std::abort();
    if (latest > 0 && reply.find("last_handshake_time_sec=") == std::string_view::npos) std::abort();
    // A later line with a larger time wins; one with a smaller time changes nothing.
    if (latest < INT64_MAX) {
        const std::string more = std::string(reply) + "\nlast_handshake_time_sec=" + std::to_string(latest + 1) + "\n";
        if (UapiClient::latestHandshakeIn(more) != latest + 1) std::abort();
    }
    if (UapiClient::latestHandshakeIn(std::string(reply) + "\nlast_handshake_time_sec=0\n") != latest) std::abort();
    return 0;
}
