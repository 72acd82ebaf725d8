#pragma once
#include "tunnel/WireGuardConfig.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaron {

// Looks a profile's endpoint host names up, all of them within one deadline,
// through the system's resolver (so /etc/hosts and NSS keep their meaning).
// A lookup cannot be cancelled: each runs on a thread of its own that nobody
// waits for, a few threads per call and a bounded number in all, and an answer
// that comes after the deadline is dropped. A name server that never answers
// then holds only those threads, never the caller past its deadline.
class EndpointLookup {
public:
    explicit EndpointLookup(HostResolver resolver, unsigned threadsPerCall = 4, unsigned threadsInAll = 32);
    EndpointLookup(const EndpointLookup&) = delete;
    EndpointLookup& operator=(const EndpointLookup&) = delete;

    // Each of names with its address, or none when the resolver had none or
    // had not answered by deadline. A name is asked once however often it
    // comes. Names wait for a thread while every one allowed is busy; those
    // still waiting at the deadline are never asked.
    std::map<std::string, std::optional<std::string>> resolveAll(const std::vector<std::string>& names,
                                                                 std::chrono::steady_clock::time_point deadline) const;

private:
    HostResolver resolver_;
    unsigned threadsPerCall_;
    unsigned threadsInAll_;
    // Lookup threads running, shared with them: they may outlive this object.
    std::shared_ptr<std::atomic<unsigned>> running_;
};

} // namespace tessaron
