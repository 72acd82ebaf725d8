#pragma once
// The records that cross the local socket between the app and the daemon,
// and their JSON coding. Encoding leaves unset optional fields out (never
// null); decoding is strict: a missing or null required key, or any value of
// the wrong JSON type, fails the whole record. Unknown keys are ignored.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/Error.h"

namespace tessaron {

// A record that could not be decoded. The text names the key and never
// quotes the input, which may carry keys.
class IpcDecodeError : public Error {
public:
    using Error::Error;
};

enum class CommandType : int {
    connect = 0,
    disconnect = 1,
    status = 2,
    uploadConfig = 3,
    getConfigInfo = 4,
    checkUpdate = 5,
    registerClient = 6, // "register" on the wire; a C++ keyword here
    syncStatus = 7,
    setAutoConnect = 8,
    deleteProfile = 9,
    notifyOffline = 10,
    mfaEnrollConfirm = 11,
    sendLogs = 12,
    setBackendUrl = 13,
};

std::optional<CommandType> commandTypeFromRaw(int64_t raw);
int rawValue(CommandType command);
std::string_view commandName(CommandType command);

struct PipeCommand {
    CommandType command = CommandType::status;
    std::optional<std::string> configContent;
    std::optional<std::string> profileName;
    std::optional<bool> autoConnectEnabled;
    std::optional<std::string> mfaCode;
    std::optional<std::string> backendDns;

    std::string toJson() const;
    static PipeCommand fromJson(std::string_view text);
    bool operator==(const PipeCommand&) const = default;
};

struct ConnectedTunnelInfo {
    std::string name;
    bool isVerified = false;
    std::optional<std::string> connectedUser;
    std::optional<std::string> connectedSince;

    bool operator==(const ConnectedTunnelInfo&) const = default;
};

struct TunnelStatus {
    bool isConnected = false;
    bool isVerified = false;
    std::optional<std::string> connectedUser;
    std::optional<std::string> tunnelName;
    std::optional<std::string> connectedSince;
    std::vector<ConnectedTunnelInfo> connectedTunnels;
    std::optional<bool> registrationIsActive;
    bool hasStagedConfig = false;
    bool updateAvailable = false;
    std::vector<std::string> availableProfiles;
    std::vector<std::string> deletableProfiles;
    bool autoConnectEnabled = false;
    bool mfaRequired = false;
    std::optional<std::string> mfaAuthorizeUrl;
    std::optional<std::string> mfaSessionExpiresAt;
    bool mfaEnrollmentOpen = false;
    std::optional<std::string> mfaEnrollmentUri;
    std::optional<int64_t> mfaApproveNumber;
    std::optional<std::string> backendUrl;
    std::optional<bool> backendReachable;
    bool backendUnconfigured = false;

    std::string toJson() const;
    static TunnelStatus fromJson(std::string_view text);
    bool operator==(const TunnelStatus&) const = default;
};

struct RegistrationResult {
    bool isActive = false;
    std::optional<std::string> message;

    std::string toJson() const;
    static RegistrationResult fromJson(std::string_view text);
    bool operator==(const RegistrationResult&) const = default;
};

struct ConfigInfo {
    bool hasConfig = false;
    std::optional<std::string> tunnelName;
    std::optional<std::string> fileName;
    std::vector<std::string> profiles;

    std::string toJson() const;
    static ConfigInfo fromJson(std::string_view text);
    bool operator==(const ConfigInfo&) const = default;
};

struct VersionCheckResult {
    bool updateAvailable = false;
    std::optional<std::string> currentVersion;
    std::optional<std::string> latestVersion;
    std::optional<std::string> releaseNotes;

    std::string toJson() const;
    static VersionCheckResult fromJson(std::string_view text);
    bool operator==(const VersionCheckResult&) const = default;
};

template <class T>
concept EncodableRecord = requires(const T& record) {
    { record.toJson() } -> std::convertible_to<std::string>;
};

struct PipeResponse {
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> dataJson;
    bool isLanConflict = false;

    static PipeResponse ok(std::optional<std::string> dataJson = std::nullopt) {
        return PipeResponse{true, std::nullopt, std::move(dataJson), false};
    }
    // Encoding a record cannot fail here: text that is not valid UTF-8 is
    // replaced, never thrown on.
    template <EncodableRecord T>
    static PipeResponse ok(const T& record) {
        return ok(std::optional<std::string>(record.toJson()));
    }
    static PipeResponse fail(std::string error, bool isLanConflict = false) {
        return PipeResponse{false, std::move(error), std::nullopt, isLanConflict};
    }

    std::string toJson() const;
    static PipeResponse fromJson(std::string_view text);
    bool operator==(const PipeResponse&) const = default;
};

} // namespace tessaron
