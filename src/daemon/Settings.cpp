/*
 * Loads appsettings.json into Settings. A file that readFile reports absent becomes a missing
 * error naming the example file to copy; a read error, bad JSON or a wrong shape becomes a
 * malformed error. BackendUrl and ApiKey must both be text inside the Tessaron object.
 */
#include "daemon/Settings.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "base/JsonText.h"
#include "platform/AtomicFile.h"
#include "platform/InstalledLayout.h"

namespace tessaron {

namespace {

using nlohmann::json;

// Decoding failures name the key or the byte position only: the file holds
// the API key, which must never reach a log or a terminal.
const json& member(const json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    // path is a dotted prefix, so a missing ApiKey reads "missing key Tessaron.ApiKey".
    if (it == object.end()) throw SettingsLoadError::malformed("missing key " + path + key);
    return *it;
}

std::string text(const json& object, const char* key, const std::string& path) {
    const json& value = member(object, key, path);
    // Only the key is named, never the value that was found.
    if (!value.is_string()) throw SettingsLoadError::malformed(path + key + ": expected text");
    return value.get<std::string>();
}

} // namespace

SettingsLoadError SettingsLoadError::missing(const std::string& path) {
    // The hint points at the example file of the installed layout.
    return SettingsLoadError(Kind::missing,
                             path + " not found. Copy " + platform::linuxInstalledLayout().settingsExample +
                                 " there and fill in BackendUrl + ApiKey.");
}

SettingsLoadError SettingsLoadError::malformed(const std::string& description) {
    return SettingsLoadError(Kind::malformed, "appsettings.json is malformed: " + description);
}

Settings Settings::load(const std::string& path) {
    std::optional<std::string> bytes;
    try {
        // Only system_error is caught; its message becomes a malformed error.
        bytes = platform::readFile(path);
    } catch (const std::system_error& e) {
        throw SettingsLoadError::malformed(e.what());
    }
    // No bytes means no file, as opposed to a file that could not be read.
    if (!bytes) throw SettingsLoadError::missing(path);

    ParsedJson parsed = parseJsonText(*bytes);
    if (!parsed.value) throw SettingsLoadError::malformed(parsed.error);
    const json& root = *parsed.value;
    if (!root.is_object()) throw SettingsLoadError::malformed("expected a JSON object");
    // An empty prefix makes the message "missing key Tessaron".
    const json& inner = member(root, "Tessaron", "");
    if (!inner.is_object()) throw SettingsLoadError::malformed("Tessaron: expected an object");

    Settings settings;
    settings.backendUrl = text(inner, "BackendUrl", "Tessaron.");
    settings.apiKey = text(inner, "ApiKey", "Tessaron.");
    if (!settings.backendUrl.empty() && settings.backendUrl.back() == '/') settings.backendUrl.pop_back();
    return settings;
}

} // namespace tessaron
