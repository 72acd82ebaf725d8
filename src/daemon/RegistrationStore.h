#pragma once
// The daemon's identity towards the management server (the client
// identifier) and the last known registration state, kept across restarts in
// registration.json in the data directory.
#include <chrono>
#include <optional>
#include <string>

#include "daemon/Uuid.h"

namespace tessaron {

class RegistrationStore {
public:
    explicit RegistrationStore(std::string dataDirectory);

    struct Identity {
        Uuid id;
        bool wasActive = false;
    };

    // Never fails outward: a missing file silently, and an unusable one with
    // one log line, give way to a new identifier, which is saved at once. An
    // unusable file is first kept beside as registration.json.damaged
    // (replacing an older one).
    Identity loadClientId() const;

    // Replaces the file atomically with mode 0600. A failure is one log line;
    // the caller carries on with its in-memory state.
    void save(const Uuid& clientId, bool isActive,
              std::optional<std::chrono::system_clock::time_point> lastCheckedUtc) const;

    const std::string& path() const { return path_; }

private:
    std::string dataDirectory_;
    std::string path_;
};

} // namespace tessaron
