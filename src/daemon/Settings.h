#pragma once
// The daemon's one required configuration file: the management-server
// address and API key that seed the management-server client. The daemon
// never writes it.
#include <string>

#include "ipc/Error.h"

namespace tessaron {

class SettingsLoadError : public Error {
public:
    enum class Kind { missing, malformed };

    static SettingsLoadError missing(const std::string& path);
    static SettingsLoadError malformed(const std::string& description);

    Kind kind() const { return kind_; }

private:
    SettingsLoadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

struct Settings {
    std::string backendUrl; // less one trailing "/"; may be empty
    std::string apiKey;     // may be empty

    // Throws SettingsLoadError.
    static Settings load(const std::string& path);
};

} // namespace tessaron
