#pragma once
// Host names looked up on the daemon's io_context with c-ares: the
// resolver's sockets and its retry timer are asio waits, so a lookup parks
// no thread however long its name servers stay silent. Each call has a
// channel of its own, read afresh from /etc/hosts and the resolver
// configuration, and destroyed when the call ends: at its deadline every
// query still out is given up, its sockets closed, and nothing of it runs on.
#include <asio.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/HostLookupOptions.h"

namespace tessaron {

class HostLookup {
public:
    enum class Family {
        // A name's IPv4 address when it has one, else its IPv6 address.
        eitherPreferringIpv4,
        ipv4,
    };

    // io: an executor of the io_context itself (not a strand), on which each
    // call makes a strand of its own.
    explicit HostLookup(asio::any_io_executor io, HostLookupOptions options = {})
        : io_(std::move(io)), options_(std::move(options)) {}

    // Each of names with its address in text form, or none when it has no
    // address of family or none came by deadline. A name is asked once
    // however often it comes. Resumes the caller on its own executor.
    asio::awaitable<std::map<std::string, std::optional<std::string>>>
    resolveAll(std::vector<std::string> names, Family family, std::chrono::steady_clock::time_point deadline) const;

    asio::awaitable<std::optional<std::string>> resolve(std::string name, Family family,
                                                        std::chrono::steady_clock::time_point deadline) const;

private:
    asio::any_io_executor io_;
    HostLookupOptions options_;
};

} // namespace tessaron
