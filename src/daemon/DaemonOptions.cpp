/*
 * Builds DaemonOptions from a JSON overrides file. Each key present replaces one default after a
 * type and range check, and an unknown key or a bad value throws DaemonOptionsError with a message
 * that starts with "overrides: " and names the key. The helpers in the anonymous namespace each
 * check one shape of value. tunnelEngineOptions then derives the tunnel engine's paths from the
 * data directory and lays the path overrides on top.
 */
#include "daemon/DaemonOptions.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <system_error>

#include "base/JsonText.h"
#include "platform/AtomicFile.h"
#include "tunnel/TunnelEngine.h"

namespace tessaron {

namespace {

using nlohmann::json;

std::string absolutePath(const json& value, const std::string& key) {
    if (!value.is_string()) throw DaemonOptionsError("overrides: " + key + ": expected text");
    std::string path = value.get<std::string>();
    // Only a leading '/' is checked, so an empty string is refused but "/../x" passes.
    if (path.empty() || path.front() != '/') throw DaemonOptionsError("overrides: " + key + ": expected an absolute path");
    return path;
}

std::string httpsUrl(const json& value, const std::string& key) {
    if (!value.is_string()) throw DaemonOptionsError("overrides: " + key + ": expected text");
    std::string url = value.get<std::string>();
    if (url.rfind("https://", 0) != 0) throw DaemonOptionsError("overrides: " + key + ": expected an https URL");
    return url;
}

std::vector<std::string> absolutePaths(const json& value, const std::string& key) {
    // An empty list is refused, and the first item that is not an absolute path throws under the
    // list's own key.
    if (!value.is_array() || value.empty()) throw DaemonOptionsError("overrides: " + key + ": expected a list of paths");
    std::vector<std::string> paths;
    for (const json& item : value) paths.push_back(absolutePath(item, key));
    return paths;
}

std::string ipv4Literal(const json& value, const std::string& key) {
    if (!value.is_string()) throw DaemonOptionsError("overrides: " + key + ": expected text");
    std::string text = value.get<std::string>();
    in_addr address{};
    // inet_pton returns 1 only for a dotted-quad IPv4 text; the text is returned as given, not
    // reformatted.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw DaemonOptionsError("overrides: " + key + ": expected an IPv4 address");
    return text;
}

int64_t positive(const json& value, const std::string& key, int64_t limit) {
    // Floats such as 5.0 are refused here, before any conversion.
    if (!value.is_number_integer()) throw DaemonOptionsError("overrides: " + key + ": expected an integer");
    // An unsigned value above INT64_MAX becomes INT64_MAX, so it fails the limit check below
    // instead of converting to a wrong value; for example, 18446744073709551615 throws "expected 1
    // to 3600000".
    const int64_t n = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)
                          ? INT64_MAX
                          : value.get<int64_t>();
    if (n < 1 || n > limit)
        throw DaemonOptionsError("overrides: " + key + ": expected 1 to " + std::to_string(limit));
    return n;
}

} // namespace

DaemonOptions DaemonOptions::fromOverridesJson(const std::string& text) {
    ParsedJson parsed = parseJsonText(text);
    if (!parsed.value) throw DaemonOptionsError("overrides: " + parsed.error);
    const json& j = *parsed.value;
    if (!j.is_object()) throw DaemonOptionsError("overrides: expected a JSON object");

    DaemonOptions options;
    // An unrecognised key throws rather than being skipped, so a misspelt key fails the start-up.
    for (const auto& [key, value] : j.items()) {
        if (key == "DataDirectory") {
            options.dataDirectory = absolutePath(value, key);
        } else if (key == "SocketPath") {
            options.socketPath = absolutePath(value, key);
        } else if (key == "IpcIoTimeoutMs") {
            options.ipcIoTimeout = std::chrono::milliseconds(positive(value, key, 3'600'000));
        } else if (key == "IpcMaxConnections") {
            options.ipcMaxConnections = static_cast<unsigned>(positive(value, key, 65'536));
        } else if (key == "CaFile") {
            options.caFile = absolutePath(value, key);
        } else if (key == "EchoUrl") {
            options.echoUrl = httpsUrl(value, key);
        } else if (key == "TimingDivisor") {
            // TimingDivisor rebuilds both timing sets from their defaults, so a divisor never
            // compounds. The offline-notice wait is saved and put back, so OfflineNoticeWaitMs
            // keeps its value whichever of the two keys is handled first.
            const auto wait = options.syncTimings.offlineNoticeWait;
            const int64_t divisor = positive(value, key, 1'000'000);
            options.syncTimings = SyncTimings{}.scaledDown(divisor);
            options.syncTimings.offlineNoticeWait = wait;
            options.tunnelTimings = TunnelTimings{}.scaledDown(divisor);
        } else if (key == "DpkgPath") {
            options.dpkgPath = absolutePath(value, key);
        } else if (key == "SystemdMarkerPath") {
            options.systemdMarkerPath = absolutePath(value, key);
        } else if (key == "OfflineNoticeWaitMs") {
            options.syncTimings.offlineNoticeWait = std::chrono::milliseconds(positive(value, key, 60'000));
        } else if (key == "WireGuardGoCandidates") {
            options.wireguardGoCandidates = absolutePaths(value, key);
        } else if (key == "RunDirectory") {
            options.runDirectory = absolutePath(value, key);
        } else if (key == "UapiSocketDirectory") {
            options.uapiSocketDirectory = absolutePath(value, key);
        } else if (key == "RouteProbeTarget") {
            options.routeProbeTarget = ipv4Literal(value, key);
        } else if (key == "ResolverFiles") {
            options.resolverFiles = absolutePaths(value, key);
        } else {
            throw DaemonOptionsError("overrides: unknown key " + key);
        }
    }
    return options;
}

TunnelEngineOptions DaemonOptions::tunnelEngineOptions() const {
    // Candidates and the run directory replace the layout's values only when they are non-empty;
    // the UAPI socket directory is always copied because it has a non-empty default.
    TunnelEngineOptions engine =
        TunnelEngineOptions::forDataDirectory(dataDirectory, platform::linuxInstalledLayout().systemWireguardGo);
    if (!wireguardGoCandidates.empty()) engine.wireguardGoCandidates = wireguardGoCandidates;
    if (!runDirectory.empty()) engine.runDirectory = runDirectory;
    engine.uapi.socketDirectory = uapiSocketDirectory;
    return engine;
}

DaemonOptions DaemonOptions::fromOverridesFile(const std::string& path) {
    std::optional<std::string> text;
    // A read error becomes DaemonOptionsError; a missing file (nullopt) throws separately, and
    // parse errors come from fromOverridesJson.
    try {
        text = platform::readFile(path);
    } catch (const std::system_error& e) {
        throw DaemonOptionsError(std::string("overrides: ") + e.what());
    }
    if (!text) throw DaemonOptionsError("overrides: " + path + " not found");
    return fromOverridesJson(*text);
}

} // namespace tessaron
