/*
 * Encodes the IPC records as JSON text and decodes them back. PipeResponse and TunnelStatus are
 * written by ObjectText, which builds compact JSON text by hand and copies text that needs no
 * escaping straight into the output. The other records are built as ordered_json and written by
 * dump(). Decoding parses the text with Reader::parseObject, then reads typed values through
 * Reader and the as<T> specialisations. Any failure throws IpcDecodeError, naming the key path.
 * Command numbers are limited to 0..13 by commandTypeFromRaw, and commandNames is indexed by that
 * same number.
 */
#include "ipc/IpcMessages.h"

#include "ipc/UnicodeText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tessaron {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// How many bytes escaping adds to each byte: one for the escapes of one
// letter, five for \u00XX, none for the rest (bytes above ASCII included,
// which valid UTF-8 keeps as they are).
constexpr std::array<uint8_t, 256> escapeExtra = [] {
    std::array<uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (const char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[static_cast<unsigned char>(c)] = 1;
    return extra;
}();

// The two bytes escaped as a backslash and themselves.
constexpr std::array<uint8_t, 256> escapedAsItself = [] {
    // Used by appendJsonText to decide whether the backslash it writes ahead of each byte is kept.
    std::array<uint8_t, 256> table{};
    table['"'] = 1;
    table['\\'] = 1;
    return table;
}();

// Whether a text is written as it stands: valid UTF-8 with nothing to escape.
bool isPlain(std::string_view text) {
    // The bytes are ORed together rather than branched on. escapes stays 0 only if no byte needs
    // escaping. The high bit of seen is set only if some byte is 0x80 or above, so pure ASCII
    // skips the UTF-8 check.
    unsigned char escapes = 0, seen = 0;
    for (const char c : text) {
        escapes |= escapeExtra[static_cast<unsigned char>(c)];
        seen |= static_cast<unsigned char>(c);
    }
    return escapes == 0 && (seen < 0x80 || isValidUtf8(text));
}

// Valid UTF-8 with control characters, escaped as escapeExtra counts.
void appendEscaped(std::string& out, std::string_view text) {
    // The exact output size is counted first so the string is resized once. For example, a\tb has
    // 3 bytes plus 1 extra plus 2 quotes, giving 6.
    size_t extra = 0;
    for (const char c : text) extra += escapeExtra[static_cast<unsigned char>(c)];
    const size_t start = out.size();
    out.resize(start + text.size() + 2 + extra);
    char* p = out.data() + start;
    *p++ = '"';
    for (const char c : text) {
        if (escapeExtra[static_cast<unsigned char>(c)] == 0) {
            *p++ = c;
            continue;
        }
        *p++ = '\\';
        switch (c) {
        case '\b': *p++ = 'b'; break;
        case '\t': *p++ = 't'; break;
        case '\n': *p++ = 'n'; break;
        case '\f': *p++ = 'f'; break;
        case '\r': *p++ = 'r'; break;
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = hex[(c >> 4) & 0xF];
            *p++ = hex[c & 0xF];
        }
        }
    }
    *p = '"';
}

// A text as dump() writes it. The library's writer decodes UTF-8 byte by
// byte, which dominates a status with hundreds of profile names, and the
// status travels once more as the text of the reply, a quote every few
// bytes. Valid UTF-8 is escaped here by the same rules (the library keeps
// every character from U+0020 on as it is); invalid UTF-8 still goes through
// the library, which replaces it.
void appendJsonText(std::string& out, std::string_view text) {
    // Written at once as if the text held no control character, without a
    // branch per byte: each byte is preceded by a backslash that only a
    // quote or a backslash keeps. Control characters and bytes above ASCII
    // are noted on the way; text with the first is written again the careful
    // way, and the second only need to be valid UTF-8.
    const size_t start = out.size();
    // This is the worst case, where every byte is a quote or backslash, plus the two quotes. The
    // string is trimmed afterwards.
    out.resize(start + 2 * text.size() + 2);
    char* p = out.data() + start;
    *p++ = '"';
    unsigned char seen = 0, control = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        seen |= byte;
        control |= static_cast<unsigned char>(byte < 0x20);
        *p = '\\';
        // The backslash just written is kept only for a quote or a backslash. Otherwise p stays
        // put and the byte overwrites it. For example, a" comes out as "a\"".
        p += escapedAsItself[byte];
        *p++ = c;
    }
    *p++ = '"';
    // The bytes above ASCII were copied as they are, which is correct only if the text is valid
    // UTF-8.
    const bool valid = seen < 0x80 || isValidUtf8(text);
    if (valid && !control) {
        out.resize(static_cast<size_t>(p - out.data()));
        return;
    }
    // The fast attempt is dropped whole. Valid text with control characters is escaped by
    // appendEscaped, and invalid text goes to the library, which replaces the bad bytes.
    out.resize(start);
    if (valid)
        appendEscaped(out, text);
    else
        out += dump(ordered_json(std::string(text)));
}

// A JSON object written key by key, in the library's compact form.
class ObjectText {
public:
    // Each writer starts with name(), so keys appear in call order, separated by commas.
    void boolean(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
    }
    void text(std::string_view key, std::string_view value) {
        name(key);
        appendJsonText(out_, value);
    }
    // The room is 2 bytes for the brackets plus, per value, its length and 3 (two quotes and a
    // comma, one comma to spare). For ["ab","c"] that is 11 bytes reserved and 10 written, and the
    // resize at the end trims the rest.
    void texts(std::string_view key, const std::vector<std::string>& values) {
        name(key);
        // Profile names are short and need no escape: the list is copied into
        // room made once, and left to the writer from the first text that
        // needs one (or holds invalid UTF-8).
        size_t size = 2;
        for (const auto& value : values) size += value.size() + 3;
        const size_t start = out_.size();
        out_.resize(start + size);
        char* p = out_.data() + start;
        *p++ = '[';
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string& value = values[i];
            if (i > 0) *p++ = ',';
            // The comma for this value is already written. Truncating keeps it, and the slow loop
            // adds commas only before later values.
            if (!isPlain(value)) {
                out_.resize(static_cast<size_t>(p - out_.data()));
                for (size_t k = i; k < values.size(); ++k) {
                    if (k > i) out_.push_back(',');
                    appendJsonText(out_, values[k]);
                }
                out_.push_back(']');
                return;
            }
            *p++ = '"';
            std::memcpy(p, value.data(), value.size());
            p += value.size();
            *p++ = '"';
        }
        *p++ = ']';
        out_.resize(static_cast<size_t>(p - out_.data()));
    }
    // The value is appended unchecked, so the caller must pass valid JSON.
    void encoded(std::string_view key, std::string_view json) {
        name(key);
        out_ += json;
    }
    // An empty optional leaves the key out altogether rather than writing null.
    void optionalText(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
    }
    void optionalBoolean(std::string_view key, const std::optional<bool>& value) {
        if (value) boolean(key, *value);
    }
    // Callable only on an rvalue, since it moves the buffer out. With no keys written it yields
    // {}.
    std::string finish() && {
        if (out_.empty()) out_.push_back('{');
        out_.push_back('}');
        return std::move(out_);
    }

private:
    // The first key opens the object, and every later one is preceded by a comma.
    void name(std::string_view key) {
        out_.push_back(out_.empty() ? '{' : ',');
        appendJsonText(out_, key);
        out_.push_back(':');
    }
    std::string out_;
};

// Leaves the key out when the value is empty, as the ObjectText optional writers do.
template <class T>
void putOptional(ordered_json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// Only the specialisations below are defined; any other T fails to link.
template <class T>
T as(const json& v, const std::string& name);

template <>
bool as<bool>(const json& v, const std::string& name) {
    // There is no conversion: a number or the text "true" is rejected.
    if (!v.is_boolean()) throw IpcDecodeError(name + ": expected a boolean");
    return v.get<bool>();
}

template <>
std::string as<std::string>(const json& v, const std::string& name) {
    if (!v.is_string()) throw IpcDecodeError(name + ": expected text");
    return v.get<std::string>();
}

template <>
std::vector<std::string> as<std::vector<std::string>>(const json& v, const std::string& name) {
    // Every element must be text; the error names the array key, not the index.
    if (!v.is_array()) throw IpcDecodeError(name + ": expected an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) throw IpcDecodeError(name + ": expected an array of text");
        out.push_back(item.get<std::string>());
    }
    return out;
}

template <>
int64_t as<int64_t>(const json& v, const std::string& name) {
    // The parser stores non-negative integers as unsigned. These are accepted up to INT64_MAX, so
    // 2^63 is rejected. A floating-point number such as 1.0 matches neither branch and fails.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    throw IpcDecodeError(name + ": expected a 64-bit integer");
}

// Strict, typed reads of one JSON object. Every failure names the key path.
class Reader {
public:
    Reader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

    // The null callback and false flag make the parser return a discarded value on error instead
    // of throwing, so every failure becomes an IpcDecodeError.
    static json parseObject(std::string_view text) {
        // The parser takes a NUL for the end of its input and would ignore
        // whatever follows one; JSON text never holds one unescaped, so a
        // text with a NUL anywhere is no single JSON value.
        if (text.find('\0') != std::string_view::npos) throw IpcDecodeError("invalid JSON");
        json j = json::parse(text.begin(), text.end(), nullptr, false);
        if (j.is_discarded()) throw IpcDecodeError("invalid JSON");
        if (!j.is_object()) throw IpcDecodeError("expected a JSON object");
        return j;
    }

    // Throws on a missing key and on an explicit null alike.
    template <class T>
    T require(const char* key) const {
        return as<T>(value(key), name(key));
    }
    // A missing key or an explicit null both give nullopt, but a value of the wrong type still
    // throws.
    template <class T>
    std::optional<T> optional(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        return as<T>(*it, name(key));
    }
    const json& requireArray(const char* key) const {
        const json& v = value(key);
        if (!v.is_array()) throw IpcDecodeError(name(key) + ": expected an array");
        return v;
    }

private:
    // Nested paths are dotted, as in ConnectedTunnels[2].Name.
    std::string name(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }
    const json& value(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end()) throw IpcDecodeError("missing key " + name(key));
        if (it->is_null()) throw IpcDecodeError(name(key) + ": null where a value is required");
        return *it;
    }

    // This is a reference: the Reader must not outlive the json it reads, which each caller keeps
    // as a local.
    const json& object_;
    std::string path_;
};

ordered_json encodeTunnelInfo(const ConnectedTunnelInfo& t) {
    ordered_json j;
    j["Name"] = t.name;
    j["IsVerified"] = t.isVerified;
    putOptional(j, "ConnectedUser", t.connectedUser);
    putOptional(j, "ConnectedSince", t.connectedSince);
    return j;
}

// The path carries the array index, so errors point at the element.
ConnectedTunnelInfo decodeTunnelInfo(const json& j, const std::string& path) {
    if (!j.is_object()) throw IpcDecodeError(path + ": expected an object");
    Reader r(j, path);
    ConnectedTunnelInfo t;
    t.name = r.require<std::string>("Name");
    t.isVerified = r.require<bool>("IsVerified");
    t.connectedUser = r.optional<std::string>("ConnectedUser");
    t.connectedSince = r.optional<std::string>("ConnectedSince");
    return t;
}

// Indexed by the raw command value, so the order must match CommandType. The 14 entries cover
// exactly 0..13; entry 6 is the wire name register.
constexpr std::string_view commandNames[] = {
    "connect",       "disconnect",    "status",        "uploadConfig",     "getConfigInfo",
    "checkUpdate",   "register",      "syncStatus",    "setAutoConnect",   "deleteProfile",
    "notifyOffline", "mfaEnrollConfirm", "sendLogs",   "setBackendUrl",
};

} // namespace

// 13 is the raw value of setBackendUrl, the last command; adding a command means raising this and
// the bound in fromJson.
std::optional<CommandType> commandTypeFromRaw(int64_t raw) {
    if (raw < 0 || raw > 13) return std::nullopt;
    return static_cast<CommandType>(raw);
}

int rawValue(CommandType command) { return static_cast<int>(command); }

// The name comes straight from the table by the command's raw number, with no bounds check of its
// own.
std::string_view commandName(CommandType command) { return commandNames[rawValue(command)]; }

std::string PipeCommand::toJson() const {
    ordered_json j;
    j["Command"] = rawValue(command);
    putOptional(j, "ConfigContent", configContent);
    putOptional(j, "ProfileName", profileName);
    putOptional(j, "AutoConnectEnabled", autoConnectEnabled);
    putOptional(j, "MfaCode", mfaCode);
    putOptional(j, "BackendDns", backendDns);
    return dump(j);
}

PipeCommand PipeCommand::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    auto it = j.find("Command");
    if (it == j.end() || it->is_null()) throw IpcDecodeError("missing key Command");
    std::optional<CommandType> command;
    if (it->is_number_integer()) {
        // An unsigned value above 13 is never narrowed, so values past INT64_MAX cannot wrap into
        // range. Negative values take the signed branch and fail in commandTypeFromRaw.
        if (it->is_number_unsigned()) {
            if (it->get<uint64_t>() <= 13) command = commandTypeFromRaw(int64_t(it->get<uint64_t>()));
        } else {
            command = commandTypeFromRaw(it->get<int64_t>());
        }
        if (!command) {
            const std::string shown = it->is_number_unsigned() ? std::to_string(it->get<uint64_t>())
                                                               : std::to_string(it->get<int64_t>());
            throw IpcDecodeError("Command: " + shown + " is not a command");
        }
    } else {
        throw IpcDecodeError("Command: expected an integer");
    }
    PipeCommand c;
    c.command = *command;
    // Every argument is optional here; whether a command needs one is left to the code that
    // handles it.
    c.configContent = r.optional<std::string>("ConfigContent");
    c.profileName = r.optional<std::string>("ProfileName");
    c.autoConnectEnabled = r.optional<bool>("AutoConnectEnabled");
    c.mfaCode = r.optional<std::string>("MfaCode");
    c.backendDns = r.optional<std::string>("BackendDns");
    return c;
}

// DataJson is itself JSON text, so it is escaped as a string full of quotes, the case
// appendJsonText is built for. IsLanConflict is always written.
std::string PipeResponse::toJson() const {
    ObjectText j;
    j.boolean("Success", success);
    j.optionalText("Error", error);
    j.optionalText("DataJson", dataJson);
    j.boolean("IsLanConflict", isLanConflict);
    return std::move(j).finish();
}

PipeResponse PipeResponse::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    PipeResponse p;
    p.success = r.require<bool>("Success");
    p.error = r.optional<std::string>("Error");
    p.dataJson = r.optional<std::string>("DataJson");
    // A reply without IsLanConflict decodes as false.
    p.isLanConflict = r.optional<bool>("IsLanConflict").value_or(false);
    return p;
}

std::string TunnelStatus::toJson() const {
    ObjectText j;
    j.boolean("IsConnected", isConnected);
    j.boolean("IsVerified", isVerified);
    j.optionalText("ConnectedUser", connectedUser);
    j.optionalText("TunnelName", tunnelName);
    j.optionalText("ConnectedSince", connectedSince);
    // Starting from array() makes an empty list come out as [] rather than null, which the strict
    // requireArray in fromJson needs.
    ordered_json tunnels = ordered_json::array();
    for (const auto& t : connectedTunnels) tunnels.push_back(encodeTunnelInfo(t));
    j.encoded("ConnectedTunnels", dump(tunnels));
    j.optionalBoolean("RegistrationIsActive", registrationIsActive);
    j.boolean("HasStagedConfig", hasStagedConfig);
    j.boolean("UpdateAvailable", updateAvailable);
    j.texts("AvailableProfiles", availableProfiles);
    j.texts("DeletableProfiles", deletableProfiles);
    j.boolean("AutoConnectEnabled", autoConnectEnabled);
    j.boolean("MfaRequired", mfaRequired);
    j.optionalText("MfaAuthorizeUrl", mfaAuthorizeUrl);
    j.optionalText("MfaSessionExpiresAt", mfaSessionExpiresAt);
    j.boolean("MfaEnrollmentOpen", mfaEnrollmentOpen);
    j.optionalText("MfaEnrollmentUri", mfaEnrollmentUri);
    // The number is written directly, in the same form the library uses for integers.
    if (mfaApproveNumber) j.encoded("MfaApproveNumber", std::to_string(*mfaApproveNumber));
    j.optionalText("BackendUrl", backendUrl);
    j.optionalBoolean("BackendReachable", backendReachable);
    j.boolean("BackendUnconfigured", backendUnconfigured);
    return std::move(j).finish();
}

TunnelStatus TunnelStatus::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    TunnelStatus s;
    s.isConnected = r.require<bool>("IsConnected");
    s.isVerified = r.require<bool>("IsVerified");
    s.connectedUser = r.optional<std::string>("ConnectedUser");
    s.tunnelName = r.optional<std::string>("TunnelName");
    s.connectedSince = r.optional<std::string>("ConnectedSince");
    // ConnectedTunnels must be present and an array even when empty; each element is decoded with
    // its index in the path.
    const json& tunnels = r.requireArray("ConnectedTunnels");
    for (size_t i = 0; i < tunnels.size(); ++i)
        s.connectedTunnels.push_back(decodeTunnelInfo(tunnels[i], "ConnectedTunnels[" + std::to_string(i) + "]"));
    s.registrationIsActive = r.optional<bool>("RegistrationIsActive");
    s.hasStagedConfig = r.require<bool>("HasStagedConfig");
    s.updateAvailable = r.require<bool>("UpdateAvailable");
    s.availableProfiles = r.require<std::vector<std::string>>("AvailableProfiles");
    s.deletableProfiles = r.require<std::vector<std::string>>("DeletableProfiles");
    s.autoConnectEnabled = r.require<bool>("AutoConnectEnabled");
    s.mfaRequired = r.require<bool>("MfaRequired");
    s.mfaAuthorizeUrl = r.optional<std::string>("MfaAuthorizeUrl");
    s.mfaSessionExpiresAt = r.optional<std::string>("MfaSessionExpiresAt");
    s.mfaEnrollmentOpen = r.require<bool>("MfaEnrollmentOpen");
    s.mfaEnrollmentUri = r.optional<std::string>("MfaEnrollmentUri");
    s.mfaApproveNumber = r.optional<int64_t>("MfaApproveNumber");
    s.backendUrl = r.optional<std::string>("BackendUrl");
    s.backendReachable = r.optional<bool>("BackendReachable");
    s.backendUnconfigured = r.require<bool>("BackendUnconfigured");
    return s;
}

// Message is left out when empty.
std::string RegistrationResult::toJson() const {
    ordered_json j;
    j["IsActive"] = isActive;
    putOptional(j, "Message", message);
    return dump(j);
}

RegistrationResult RegistrationResult::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    return RegistrationResult{r.require<bool>("IsActive"), r.optional<std::string>("Message")};
}

std::string ConfigInfo::toJson() const {
    ordered_json j;
    j["HasConfig"] = hasConfig;
    putOptional(j, "TunnelName", tunnelName);
    putOptional(j, "FileName", fileName);
    // Profiles is always written, as [] when empty, because fromJson requires it.
    j["Profiles"] = profiles;
    return dump(j);
}

ConfigInfo ConfigInfo::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    ConfigInfo c;
    c.hasConfig = r.require<bool>("HasConfig");
    c.tunnelName = r.optional<std::string>("TunnelName");
    c.fileName = r.optional<std::string>("FileName");
    c.profiles = r.require<std::vector<std::string>>("Profiles");
    return c;
}

// Only UpdateAvailable is always written; fromJson requires it and treats the rest as optional.
std::string VersionCheckResult::toJson() const {
    ordered_json j;
    j["UpdateAvailable"] = updateAvailable;
    putOptional(j, "CurrentVersion", currentVersion);
    putOptional(j, "LatestVersion", latestVersion);
    putOptional(j, "ReleaseNotes", releaseNotes);
    return dump(j);
}

VersionCheckResult VersionCheckResult::fromJson(std::string_view text) {
    const json j = Reader::parseObject(text);
    Reader r(j, "");
    VersionCheckResult v;
    v.updateAvailable = r.require<bool>("UpdateAvailable");
    v.currentVersion = r.optional<std::string>("CurrentVersion");
    v.latestVersion = r.optional<std::string>("LatestVersion");
    v.releaseNotes = r.optional<std::string>("ReleaseNotes");
    return v;
}

} // namespace tessaron
