#pragma once
// The auto-connect policy: whether the daemon connects and disconnects by
// itself depending on the network, with which profile, and which networks
// count as trusted. Kept across restarts in autoconnect.json in the data
// directory. Every public method runs under one mutex and never waits on
// anything else; readers get copies.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/TrustedNetwork.h"

namespace tessaron {

struct AutoConnectPolicy {
    bool adminEnabled = false; // the server's switch, kept but never consulted
    bool enabled = false;      // the switch that decides
    std::optional<std::string> profileName; // absent: the server's profile
    std::vector<TrustedNetwork> trustedNetworks;

    bool operator==(const AutoConnectPolicy&) const = default;

    // The file's form: compact JSON, "/" written as "\/". decode is strict
    // (exact key names and types; one failure rejects the whole text) and
    // ignores other keys.
    std::string encode() const;
    static std::optional<AutoConnectPolicy> decode(std::string_view text);
};

class AutoConnectConfig {
public:
    explicit AutoConnectConfig(const std::string& dataDirectory);
    AutoConnectConfig(const AutoConnectConfig&) = delete;
    AutoConnectConfig& operator=(const AutoConnectConfig&) = delete;

    // Adopts the file's policy when the whole file decodes; otherwise the
    // policy stays as it is, and a file that exists is named with the reason
    // in the line returned, for the caller to log.
    std::optional<std::string> load();
    void updateFromBackend(bool adminEnabled, bool enabled, std::optional<std::string> profileName,
                           std::vector<TrustedNetwork> trustedNetworks);
    void setUserEnabled(bool enabled);
    bool isEnabled() const;
    std::optional<std::string> getProfileName() const;
    std::vector<TrustedNetwork> getTrustedNetworks() const;
    AutoConnectPolicy policy() const;
    // Replaces the file atomically with mode 0600. On a failure the policy
    // in memory stays in force and the failure's text is returned; the
    // caller decides whether anyone hears of it.
    std::optional<std::string> persist();

    const std::string& path() const { return path_; }

private:
    const std::string path_;
    mutable std::mutex mutex_;
    AutoConnectPolicy policy_;
};

} // namespace tessaron
