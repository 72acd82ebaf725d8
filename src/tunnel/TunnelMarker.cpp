/*
 * Turns a TunnelMarker into JSON text and reads it back, checking the text field by field. toJson
 * writes profile, iface and pid always, each optional field only when set, and the two flags only
 * when true, so a marker read back has the same absent fields and false defaults. fromJson rejects
 * the whole marker for a bad required field, flag or endpointHost, but drops a malformed process,
 * owner, routes or dns on its own and keeps the rest.
 */
#include "tunnel/TunnelMarker.h"

#include "base/JsonText.h"
#include "ipc/ProfileNameHelper.h"
#include "tunnel/InterfaceName.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace tessaron {

namespace {

// Every element a string, else none.
std::optional<std::vector<std::string>> stringsOf(const nlohmann::json& j, const char* key) {
    // A missing key or a non-array both give none, while an empty array gives an empty list; ["a",
    // 1] gives none because of its second element.
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// What reaches a resolver's command line from a marker: servers that are IP
// literals, domains that are one word (the tools take them after "--").
bool usableDns(const TunnelDns& dns) {
    // One server that is no IPv4 or IPv6 literal, such as a host name, makes the whole DNS record
    // unusable.
    for (const auto& server : dns.servers) {
        unsigned char bytes[16];
        if (::inet_pton(AF_INET, server.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, server.c_str(), bytes) != 1)
            return false;
    }
    for (const auto& domain : dns.searchDomains) {
        if (domain.empty()) return false;
        // Spaces and control bytes are refused so that a domain stays one argument and cannot
        // carry a line break.
        for (const unsigned char c : domain)
            if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

} // namespace

std::string TunnelMarker::toJson() const {
    // ordered_json keeps the keys in insertion order, so the same marker always gives the same
    // text.
    nlohmann::ordered_json j;
    j["profile"] = profile;
    j["iface"] = iface;
    j["pid"] = pid;
    if (endpointHost) j["endpointHost"] = *endpointHost;
    if (process) j["process"] = {{"exe", process->executable}, {"start", process->start}};
    if (owner) j["owner"] = *owner;
    if (provisional) j["provisional"] = true;
    if (routes) j["routes"] = {{"allowedIps", routes->allowedIps()}, {"addresses", routes->addresses()}};
    if (dns) j["dns"] = {{"servers", dns->servers}, {"searchDomains", dns->searchDomains}};
    if (stopping) j["stopping"] = true;
    return j.dump();
}

std::optional<TunnelMarker> TunnelMarker::fromJson(const std::string& text) {
    const ParsedJson parsed = parseJsonText(text);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed.value;
    auto profile = j.find("profile");
    auto iface = j.find("iface");
    auto pid = j.find("pid");
    if (profile == j.end() || !profile->is_string() || iface == j.end() || !iface->is_string() || pid == j.end() ||
        !pid->is_number_integer())
        return std::nullopt;
    TunnelMarker m;
    // The flags are read before the interface check because provisional decides whether an empty
    // iface is allowed.
    if (auto provisional = j.find("provisional"); provisional != j.end()) {
        if (!provisional->is_boolean()) return std::nullopt;
        m.provisional = provisional->get<bool>();
    }
    if (auto stopping = j.find("stopping"); stopping != j.end()) {
        if (!stopping->is_boolean()) return std::nullopt;
        m.stopping = stopping->get<bool>();
    }
    m.profile = profile->get<std::string>();
    m.iface = iface->get<std::string>();
    const bool ifaceUnknown = m.provisional && m.iface.empty();
    if (!ProfileNameHelper::isStoredName(m.profile) || (!ifaceUnknown && !isTunnelInterfaceName(m.iface)))
        return std::nullopt;
    // The library stores a non-negative integer as unsigned, so this branch only needs the upper
    // bound; 4294967296 is refused.
    if (pid->is_number_unsigned()) {
        const auto value = pid->get<uint64_t>();
        if (value > uint64_t(INT32_MAX)) return std::nullopt;
        m.pid = static_cast<int32_t>(value);
    } else {
        const auto value = pid->get<int64_t>();
        if (value <= 0 || value > INT32_MAX) return std::nullopt;
        m.pid = static_cast<int32_t>(value);
    }
    // This catches a pid of 0, which the unsigned branch lets through.
    if (m.pid <= 0) return std::nullopt;
    auto host = j.find("endpointHost");
    // A null endpointHost counts as absent rather than as malformed.
    if (host != j.end() && !host->is_null()) {
        if (!host->is_string()) return std::nullopt;
        m.endpointHost = host->get<std::string>();
    }
    auto process = j.find("process");
    if (process != j.end() && process->is_object()) {
        auto exe = process->find("exe");
        auto start = process->find("start");
        if (exe != process->end() && exe->is_string() && start != process->end() && start->is_string())
            m.process = platform::ProcessIdentity{exe->get<std::string>(), start->get<std::string>()};
    }
    auto owner = j.find("owner");
    // An empty owner is read as no owner.
    if (owner != j.end() && owner->is_string() && !owner->get_ref<const std::string&>().empty())
        m.owner = owner->get<std::string>();
    if (auto routes = j.find("routes"); routes != j.end() && routes->is_object()) {
        auto allowedIps = stringsOf(*routes, "allowedIps");
        auto addresses = stringsOf(*routes, "addresses");
        // Both lists must be well formed; if either is missing, routes stay absent.
        if (allowedIps && addresses) m.routes = TunnelRoutes{std::move(*allowedIps), std::move(*addresses)};
    }
    if (auto dns = j.find("dns"); dns != j.end() && dns->is_object()) {
        auto servers = stringsOf(*dns, "servers");
        auto searchDomains = stringsOf(*dns, "searchDomains");
        if (servers && searchDomains) {
            TunnelDns read{std::move(*servers), std::move(*searchDomains)};
            // DNS that fails usableDns is dropped while the marker itself is still returned.
            if (usableDns(read)) m.dns = std::move(read);
        }
    }
    return m;
}

} // namespace tessaron
