#pragma once
// What one status reply of the management server says, read field by field
// with every default filled in. Reading is pure: applying the reply is the
// core's work (DaemonCore::processStatusResponse).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/DaemonState.h"
#include "tunnel/TrustedNetwork.h"

namespace tessaron {

struct CarriedProfile {
    std::string fileName; // not yet checked against the profile-name rule
    std::string content;

    bool operator==(const CarriedProfile&) const = default;
};

struct StatusReply {
    // The largest interval whose length in nanoseconds fits an unsigned
    // 64-bit count; anything longer is brought down to it.
    static constexpr int64_t maxHeartbeatIntervalMinutes = 307445734;

    bool isActive = false;
    int64_t heartbeatIntervalMinutes = DaemonState::defaultHeartbeatIntervalMinutes;
    std::optional<std::string> serverProfileName;
    std::optional<std::string> updateChannel;
    std::optional<std::string> clientApiKey;
    bool skipConnectivityCheck = false;
    std::vector<TrustedNetwork> trustedNetworks;
    bool autoConnectEnabled = false;
    std::optional<std::string> autoConnectProfileName;
    std::optional<std::string> serverVpnIp; // an IP literal only
    int64_t serverHealthPort = DaemonState::defaultServerHealthPort;
    std::vector<std::pair<std::string, std::vector<std::string>>> remoteLanCidrs;
    MfaState mfa;

    // The actions the server asks for, in the order they are carried out.
    bool hasPendingConfig = false;
    std::vector<CarriedProfile> carriedProfiles;
    std::optional<std::string> pendingConnect;    // not empty
    std::optional<std::string> pendingDisconnect; // not empty
    std::optional<std::string> pendingDelete;     // not empty
    bool logUploadRequested = false;
    bool forceUpdate = false;

    // Any JSON value; anything but an object reads like {}.
    static StatusReply read(const nlohmann::json& reply);
};

} // namespace tessaron
