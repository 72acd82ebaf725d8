/*
 * Resolves all of a profile's endpoint names in one batch, under one deadline counted from this
 * call. It then maps each name to its address and fails the whole profile at the first name left
 * unanswered.
 */
#include "tunnel/EndpointLookup.h"

namespace tessaron {

EndpointLookup::EndpointLookup(asio::any_io_executor io, const TunnelEngineOptions& engine)
    : hosts_(std::move(io), engine.endpointNameServers), deadline_(engine.endpointLookupDeadline) {}

asio::awaitable<EndpointAddresses> EndpointLookup::addressesFor(std::string config) const {
    const WireGuardConfig cfg = WireGuardConfig::parse(config);
    const std::vector<std::string> names = cfg.endpointNames();
    EndpointAddresses resolved;
    if (names.empty()) co_return resolved;
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    std::map<std::string, std::optional<std::string>> answers =
        co_await hosts_.resolveAll(names, HostLookup::Family::eitherPreferringIpv4, deadline);
    for (const std::string& name : names) {
        // A name missing from the answers gets an empty entry here, so it throws like an
        // unanswered name.
        const std::optional<std::string>& address = answers[name];
        if (!address) throw TunnelEngineError::endpointUnresolved(name);
        resolved.emplace(name, *address);
    }
    co_return resolved;
}

} // namespace tessaron
