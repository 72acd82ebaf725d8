/*
 * Turns a management-server status reply into a StatusReply, with a default for every field that
 * is not found. read goes field by field through JsonObject accessors. Profile names are brought
 * to NFC, and empty ones are dropped. The gateway address is kept only as an IP literal, and the
 * health port is taken only from a port written in the URL. The list fields are read by helpers
 * that skip unusable entries.
 */
#include "daemon/StatusReply.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/JsonObject.h"
#include "ipc/UnicodeText.h"

namespace tessaron {

namespace {

// An empty text counts as no value, so callers treat "" like an absent field.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A profile name in the one form the store keeps, NFC, so that the same name
// written with combining marks finds the same profile.
std::optional<std::string> profileName(std::optional<std::string> text) {
    // Empty names are dropped before normalizing, so normalizedNfc never sees "".
    std::optional<std::string> name = nonEmpty(std::move(text));
    if (name) *name = normalizedNfc(*name);
    return name;
}

// The gateway is probed without checking its certificate, which is
// acceptable only for an address, never for a name.
std::optional<std::string> ipLiteral(std::optional<std::string> text) {
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    // An in6_addr is large enough for either family's output.
    in6_addr address{};
    if (::inet_pton(AF_INET, text->c_str(), &address) == 1 || ::inet_pton(AF_INET6, text->c_str(), &address) == 1)
        return text;
    return std::nullopt;
}

// The URL's explicit port; no value when the text is no URL or names none.
std::optional<int64_t> explicitPort(const std::string& url) {
    // Same NUL reason as for the gateway address: curl reads only up to the first NUL.
    if (url.find('\0') != std::string::npos) return std::nullopt;
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes curl cannot fetch still be parsed.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* port = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK || port == nullptr) return std::nullopt;
    const std::string text(port);
    curl_free(port);
    // At most five digits, so stoll cannot overflow: ":8443" gives 8443.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

std::vector<TrustedNetwork> readTrustedNetworks(const JsonObject& reply) {
    std::vector<TrustedNetwork> networks;
    // A missing TrustedNetworks array reads as empty.
    for (const auto& element : reply.array("TrustedNetworks").value_or(nlohmann::json::array_t{})) {
        const std::optional<JsonObject> object = JsonObject::element(element);
        if (!object) continue;
        std::optional<std::string> subnet = nonEmpty(object->string("Subnet"));
        // Entries without a non-empty Subnet are skipped; PrimaryDns is kept as given, possibly
        // absent.
        if (!subnet) continue;
        networks.push_back(TrustedNetwork{std::move(*subnet), object->string("PrimaryDns")});
    }
    return networks;
}

std::vector<std::pair<std::string, std::vector<std::string>>> readRemoteLanCidrs(const JsonObject& reply) {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    for (const auto& element : reply.array("RemoteLanCidrsByProfile").value_or(nlohmann::json::array_t{})) {
        const std::optional<JsonObject> object = JsonObject::element(element);
        if (!object) continue;
        std::optional<std::string> profile = profileName(object->string("ProfileName"));
        if (!profile) continue;
        std::vector<std::string> cidrs;
        for (const auto& cidr : object->array("Cidrs").value_or(nlohmann::json::array_t{}))
            if (cidr.is_string()) cidrs.push_back(cidr.get<std::string>());
        // A profile with no usable CIDR left is left out entirely.
        if (!cidrs.empty()) entries.emplace_back(std::move(*profile), std::move(cidrs));
    }
    return entries;
}

std::vector<CarriedProfile> readCarriedProfiles(const JsonObject& reply) {
    std::vector<CarriedProfile> profiles;
    for (const auto& element : reply.array("PendingForeignConfigs").value_or(nlohmann::json::array_t{})) {
        const std::optional<JsonObject> object = JsonObject::element(element);
        if (!object) continue;
        std::optional<std::string> fileName = profileName(object->string("FileName"));
        std::optional<std::string> content = nonEmpty(object->string("Content"));
        // An entry needs both a non-empty name and non-empty content.
        if (!fileName || !content) continue;
        profiles.push_back(CarriedProfile{std::move(*fileName), std::move(*content)});
    }
    return profiles;
}

} // namespace

StatusReply StatusReply::read(const nlohmann::json& value) {
    const JsonObject reply(value);
    StatusReply r;
    r.isActive = reply.boolean("IsActive").value_or(false);
    const int64_t interval = reply.integer("HeartbeatIntervalMinutes").value_or(DaemonState::defaultHeartbeatIntervalMinutes);
    // Out-of-range intervals are clamped: 0 or -5 becomes 1, and 10^12 becomes the maximum.
    r.heartbeatIntervalMinutes = std::clamp<int64_t>(interval, 1, maxHeartbeatIntervalMinutes);
    r.serverProfileName = reply.string("ServerProfileName");
    // Normalized but, unlike the pending names, kept even when empty.
    if (r.serverProfileName) *r.serverProfileName = normalizedNfc(*r.serverProfileName);
    r.updateChannel = reply.string("UpdateChannel");
    r.clientApiKey = reply.string("ClientApiKey");
    r.skipConnectivityCheck = reply.boolean("SkipConnectivityCheck").value_or(false);
    r.trustedNetworks = readTrustedNetworks(reply);
    r.autoConnectEnabled = reply.boolean("AutoConnectEnabled").value_or(false);
    r.autoConnectProfileName = reply.string("AutoConnectProfileName");
    if (r.autoConnectProfileName) *r.autoConnectProfileName = normalizedNfc(*r.autoConnectProfileName);
    r.serverVpnIp = ipLiteral(reply.string("ServerVpnIp"));
    if (const auto url = reply.string("ServerHealthUrl"))
        r.serverHealthPort = explicitPort(*url).value_or(DaemonState::defaultServerHealthPort);
    r.remoteLanCidrs = readRemoteLanCidrs(reply);
    r.mfa.required = reply.boolean("MfaRequired").value_or(false);
    r.mfa.authorizeUrl = reply.string("MfaAuthorizeUrl");
    r.mfa.sessionExpiresAt = reply.string("MfaSessionExpiresAt");
    r.mfa.enrollmentOpen = reply.boolean("MfaEnrollmentOpen").value_or(false);
    r.mfa.enrollmentUri = reply.string("MfaEnrollmentUri");
    // No number means no value, not zero.
    r.mfa.approveNumber = reply.integer("MfaApproveNumber");

    r.hasPendingConfig = reply.boolean("HasPendingConfig").value_or(false);
    r.carriedProfiles = readCarriedProfiles(reply);
    // The pending action names go through profileName, so an empty one means no action.
    r.pendingConnect = profileName(reply.string("PendingConnect"));
    r.pendingDisconnect = profileName(reply.string("PendingDisconnect"));
    r.pendingDelete = profileName(reply.string("PendingDeleteProfileName"));
    r.logUploadRequested = reply.boolean("LogUploadRequested").value_or(false);
    r.forceUpdate = reply.boolean("ForceUpdate").value_or(false);
    return r;
}

} // namespace tessaron
