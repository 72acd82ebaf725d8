/*
 * Keeps the auto-connect policy in memory behind one mutex and stores it as JSON in
 * autoconnect.json under the data directory. load reads and decodes the file and replaces the
 * policy only when decoding succeeds. updateFromBackend and setUserEnabled change the policy in
 * memory only, and persist writes the current policy atomically. decode accepts only the shape
 * that encode writes: an object with two booleans, an array of trusted networks and optional
 * strings.
 */
#include "daemon/AutoConnectConfig.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>

#include "base/JsonText.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"

namespace tessaron {

namespace {

using nlohmann::json;

// A missing or null key gives no value and leaves ok untouched; any non-string value gives no
// value and clears ok, so the caller can reject the whole file after reading every field.
std::optional<std::string> optionalText(const json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::string AutoConnectPolicy::encode() const {
    json networks = json::array();
    for (const auto& network : trustedNetworks) {
        json entry = {{"Subnet", network.subnet}};
        if (network.primaryDns) entry["PrimaryDns"] = *network.primaryDns;
        networks.push_back(std::move(entry));
    }
    json file = {{"AdminEnabled", adminEnabled}, {"Enabled", enabled}, {"TrustedNetworks", std::move(networks)}};
    // Absent optional fields are left out rather than written as null; decode treats both cases
    // the same way.
    if (profileName) file["ProfileName"] = *profileName;
    // Throws for text that is not UTF-8.
    const std::string compact = file.dump();
    // "/" occurs only inside strings in JSON text, so escaping every one is safe.
    std::string escaped;
    escaped.reserve(compact.size());
    for (char c : compact) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::optional<AutoConnectPolicy> AutoConnectPolicy::decode(std::string_view text) {
    const ParsedJson parsed = parseJsonText(text);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const json& file = *parsed.value;
    const auto admin = file.find("AdminEnabled");
    const auto enabled = file.find("Enabled");
    const auto networks = file.find("TrustedNetworks");
    if (admin == file.end() || !admin->is_boolean() || enabled == file.end() || !enabled->is_boolean() ||
        networks == file.end() || !networks->is_array())
        return std::nullopt;

    bool ok = true;
    AutoConnectPolicy policy;
    policy.adminEnabled = admin->get<bool>();
    policy.enabled = enabled->get<bool>();
    policy.profileName = optionalText(file, "ProfileName", ok);
    // An element that is not an object, or that lacks a string Subnet, rejects the whole policy;
    // keys other than those read here are ignored.
    for (const auto& element : *networks) {
        if (!element.is_object()) return std::nullopt;
        const auto subnet = element.find("Subnet");
        if (subnet == element.end() || !subnet->is_string()) return std::nullopt;
        TrustedNetwork network{subnet->get<std::string>(), optionalText(element, "PrimaryDns", ok)};
        policy.trustedNetworks.push_back(std::move(network));
    }
    // A ProfileName or PrimaryDns of the wrong type is caught here, after the loop, and rejects
    // the policy as a whole.
    if (!ok) return std::nullopt;
    return policy;
}

AutoConnectConfig::AutoConnectConfig(const std::string& dataDirectory) : path_(dataDirectory + "/autoconnect.json") {}

std::optional<std::string> AutoConnectConfig::load() {
    const std::string passedOver = "Passed over " + quotedForLog(path_) + ": ";
    const std::string defaults = "; auto-connect starts from its defaults";
    std::optional<std::string> text;
    try {
        text = platform::readFile(path_);
    } catch (const std::system_error& e) {
        return passedOver + "it cannot be read (" + e.code().message() + ")" + defaults;
    }
    // When readFile gives no text, the current policy stays as it is and no message is returned.
    if (!text) return std::nullopt;
    std::optional<AutoConnectPolicy> loaded = AutoConnectPolicy::decode(*text);
    // A file that cannot be decoded also leaves the current policy in place; only the returned
    // text reports the problem.
    if (!loaded) return passedOver + "it is not a valid auto-connect policy" + defaults;
    std::lock_guard lock(mutex_);
    policy_ = std::move(*loaded);
    return std::nullopt;
}

void AutoConnectConfig::updateFromBackend(bool adminEnabled, bool enabled, std::optional<std::string> profileName,
                                          std::vector<TrustedNetwork> trustedNetworks) {
    std::lock_guard lock(mutex_);
    // Replaces every field, including the user's enabled choice.
    policy_ = AutoConnectPolicy{adminEnabled, enabled, std::move(profileName), std::move(trustedNetworks)};
}

void AutoConnectConfig::setUserEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    // Changes memory only; the file keeps the old value until persist is called.
    policy_.enabled = enabled;
}

bool AutoConnectConfig::isEnabled() const {
    std::lock_guard lock(mutex_);
    return policy_.enabled;
}

std::optional<std::string> AutoConnectConfig::getProfileName() const {
    std::lock_guard lock(mutex_);
    return policy_.profileName;
}

std::vector<TrustedNetwork> AutoConnectConfig::getTrustedNetworks() const {
    std::lock_guard lock(mutex_);
    return policy_.trustedNetworks;
}

AutoConnectPolicy AutoConnectConfig::policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

std::optional<std::string> AutoConnectConfig::persist() {
    // The lock is held through the write so that files land in the order of
    // the changes they record.
    std::lock_guard lock(mutex_);
    try {
        platform::writeFileAtomic(path_, policy_.encode(), 0600);
    } catch (const std::system_error& e) {
        return "Could not write " + path_ + ": " + e.code().message();
    } catch (const std::exception& e) {
        // Other exceptions, such as the one encode throws for text that is not UTF-8, are reported
        // the same way through what().
        return "Could not write " + path_ + ": " + e.what();
    }
    return std::nullopt;
}

} // namespace tessaron
