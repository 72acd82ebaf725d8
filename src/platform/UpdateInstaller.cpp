/*
 * Builds an update job's script file name and job label from a Unix time, and recognises a script
 * name by its prefix and suffix alone.
 */
#include "platform/UpdateInstaller.h"

namespace tessaron::platform {

namespace {
constexpr std::string_view scriptPrefix = "run-update-";
constexpr std::string_view scriptSuffix = ".sh";
} // namespace

std::string UpdateInstaller::scriptName(long long unixTime) {
    return std::string(scriptPrefix) + std::to_string(unixTime) + std::string(scriptSuffix);
}

bool UpdateInstaller::isScriptName(const std::string& name) {
    // Anything between the prefix and suffix matches, digits or not.
    return name.starts_with(scriptPrefix) && name.ends_with(scriptSuffix);
}

std::string UpdateInstaller::jobLabel(long long unixTime) {
    return "com.kestrom.tessaron.update." + std::to_string(unixTime);
}

} // namespace tessaron::platform
