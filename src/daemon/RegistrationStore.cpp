/*
 * Reads and writes registration.json, which holds the client identifier and the active flag across
 * restarts. loadClientId reads the file and passes it to decode, which checks each key and throws
 * RegistrationFileError on any mismatch. Any read or decode failure sets the file aside, and every
 * path without a usable file ends in a fresh random identifier that save writes at once. save
 * builds the JSON and replaces the file atomically, logging instead of throwing.
 */
#include "daemon/RegistrationStore.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "base/Clock.h"
#include "base/JsonText.h"
#include "base/Log.h"
#include "ipc/Error.h"
#include "platform/AtomicFile.h"

namespace tessaron {

namespace {

using nlohmann::json;

class RegistrationFileError : public Error {
public:
    using Error::Error;
};

RegistrationStore::Identity decode(const std::string& bytes) {
    ParsedJson parsed = parseJsonText(bytes);
    // A parse failure carries the parser's own message into the log line.
    if (!parsed.value) throw RegistrationFileError(parsed.error);
    const json& j = *parsed.value;
    if (!j.is_object()) throw RegistrationFileError("expected a JSON object");

    auto id = j.find("ClientId");
    if (id == j.end()) throw RegistrationFileError("missing key ClientId");
    if (!id->is_string()) throw RegistrationFileError("ClientId: expected text");
    auto active = j.find("IsActive");
    if (active == j.end()) throw RegistrationFileError("missing key IsActive");
    if (!active->is_boolean()) throw RegistrationFileError("IsActive: expected a boolean");
    // LastCheckedUtc may be absent, null or text; it is checked only for shape and never returned.
    auto checked = j.find("LastCheckedUtc");
    if (checked != j.end() && !checked->is_null() && !checked->is_string())
        throw RegistrationFileError("LastCheckedUtc: expected text or null");

    // The text must pass Uuid::parse's strict shape: "not-a-uuid" yields no value and the file
    // counts as damaged.
    auto uuid = Uuid::parse(id->get<std::string>());
    if (!uuid) throw RegistrationFileError("the file is corrupt: ClientId is not a UUID");
    return {*uuid, active->get<bool>()};
}

} // namespace

RegistrationStore::RegistrationStore(std::string dataDirectory)
    : dataDirectory_(std::move(dataDirectory)), path_(dataDirectory_ + "/registration.json") {}

RegistrationStore::Identity RegistrationStore::loadClientId() const {
    std::optional<std::string> bytes;
    std::optional<std::string> failure;
    try {
        bytes = platform::readFile(path_);
        // A missing file gives no bytes, skips decode and leaves failure empty, so no rename and
        // no log line.
        if (bytes) return decode(*bytes);
    } catch (const std::exception& e) {
        // Catches both read errors and decode errors, so either one leads to the damaged-file
        // path.
        failure = e.what();
    }
    if (failure) {
        // The identity the server knows may still be read from it by a
        // person; the newest damaged one is kept.
        std::string kept = "kept as registration.json.damaged";
        // rename replaces an existing registration.json.damaged; on failure the errno text goes
        // into the log line.
        if (std::rename(path_.c_str(), (path_ + ".damaged").c_str()) != 0)
            kept = "it could not be kept as registration.json.damaged: " +
                   std::error_code(errno, std::generic_category()).message();
        log("Could not read registration.json (" + *failure + "; " + kept + ") \u2014 generating new client ID");
    }
    Identity fresh{Uuid::random(), false};
    // The new file has no LastCheckedUtc key, which decode accepts; if saving fails the fresh
    // identity is still returned.
    save(fresh.id, false, std::nullopt);
    return fresh;
}

void RegistrationStore::save(const Uuid& clientId, bool isActive,
                             std::optional<std::chrono::system_clock::time_point> lastCheckedUtc) const {
    try {
        // The directory is created with mode 0700 before the file is written inside it.
        if (!platform::ensureDirectory(dataDirectory_, 0700))
            throw Error("cannot create the directory " + dataDirectory_);
        // ordered_json keeps the keys in the order ClientId, IsActive, LastCheckedUtc.
        nlohmann::ordered_json j;
        j["ClientId"] = clientId.upperText();
        j["IsActive"] = isActive;
        if (lastCheckedUtc) j["LastCheckedUtc"] = iso8601Utc(*lastCheckedUtc);
        platform::writeFileAtomic(path_, j.dump(), 0600);
    } catch (const std::exception& e) {
        log(std::string("Could not write registration.json: ") + e.what());
    }
}

} // namespace tessaron
