#pragma once
#include <chrono>

namespace tessaron::platform {

// Bounds every blocking send and receive on the socket fd by timeout; zero
// means no bound. Failures are ignored: callers that must not hang keep a
// deadline of their own or close the socket.
void setSocketTimeouts(int fd, std::chrono::microseconds timeout);

} // namespace tessaron::platform
