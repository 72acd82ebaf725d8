#pragma once
#include "ipc/Error.h"

#include <string>

namespace tessaron {

// A profile that the store cannot find or refuses to hand out. The text is
// the one that reaches the user through the connect command.
class ConfigError : public Error {
public:
    enum class Kind { notFound, unsafe, unopenable };

    // pathOrName: a file path, or the profile name when a user has no file of it.
    static ConfigError notFound(const std::string& pathOrName) {
        return ConfigError(Kind::notFound, "Config not found: " + pathOrName);
    }
    static ConfigError unsafe(const std::string& path, const std::string& reason) {
        return ConfigError(Kind::unsafe, "Refusing unsafe config '" + path + "': " + reason);
    }

    // A sealed profile the cipher refuses: cut, altered, or sealed under a
    // key that is not the one on disk.
    static ConfigError unopenable(const std::string& profile) {
        return ConfigError(Kind::unopenable,
                           "Could not open the stored profile '" + profile + "': it is damaged or sealed with another key.");
    }

    Kind kind() const { return kind_; }

private:
    ConfigError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

} // namespace tessaron
