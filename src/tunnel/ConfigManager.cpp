#include "tunnel/ConfigManager.h"

#include "base/JsonText.h"
#include "base/Log.h"
#include "ipc/ProfileNameHelper.h"
#include "platform/AtomicFile.h"
#include "tunnel/AesGcm.h"
#include "tunnel/ConfigError.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileText.h"
#include "tunnel/ProfileValues.h"
#include "tunnel/UserDirectoryName.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

namespace tessaron {

namespace {

constexpr std::string_view sealedSuffix = ".conf.enc";
constexpr std::string_view plainSuffix = ".conf";

// Calls f with each entry name in listing order, "." and ".." left out;
// false when the directory cannot be listed.
template <class F>
bool forEachEntry(const std::string& path, F f) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") f(name);
    }
    ::closedir(dir);
    return true;
}

// Entry names in listing order, "." and ".." left out; no value when the
// directory cannot be listed.
std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    if (!forEachEntry(path, [&](std::string_view name) { names.emplace_back(name); })) return std::nullopt;
    return names;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The profile a directory entry holds: "<name>.conf.enc" or "<name>.conf"
// with a name the store may hold, stored before the rule grew stricter
// included.
std::optional<std::string> profileNameOf(std::string_view entry) {
    if (entry.ends_with(sealedSuffix))
        entry.remove_suffix(sealedSuffix.size());
    else if (entry.ends_with(plainSuffix))
        entry.remove_suffix(plainSuffix.size());
    else
        return std::nullopt;
    if (!ProfileNameHelper::isStoredName(entry)) return std::nullopt;
    return std::string(entry);
}

// Each name once (names equal in NFC are one; the first listed stays),
// ascending by code point in NFC. UTF-8 byte order is code-point order.
std::vector<std::string> sortedUnique(std::vector<std::string> names) {
    // The NFC forms of the names that differ from theirs; reserved in full
    // so that the views into it stay put.
    std::vector<std::string> forms;
    forms.reserve(names.size());
    // (key, position in listing order): sorting the pairs puts the first
    // listed name of equal keys first.
    std::vector<std::pair<std::string_view, size_t>> keyed;
    keyed.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::string form = normalizedNfc(names[i]);
        if (form == names[i]) {
            keyed.emplace_back(names[i], i);
        } else {
            forms.push_back(std::move(form));
            keyed.emplace_back(forms.back(), i);
        }
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<bool> first(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) first[i] = i == 0 || keyed[i].first != keyed[i - 1].first;
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i)
        if (first[i]) out.push_back(std::move(names[keyed[i].second]));
    return out;
}

// The form in which a profile's name is compared with the server profile's:
// without regard to case, in NFC.
std::string comparedForm(std::string_view name) { return normalizedNfc(lowercased(name)); }

// Moves the first name whose compared form is wanted to the front; the
// others keep their order.
void moveToFront(std::vector<std::string>& names, const std::vector<std::string>& forms, const std::string& wanted) {
    const auto found = std::find(forms.begin(), forms.end(), wanted);
    if (found == forms.end() || found == forms.begin()) return;
    const auto name = names.begin() + (found - forms.begin());
    std::rotate(names.begin(), name, name + 1);
}

// Users whose lists are kept at once; the oldest gives way.
constexpr size_t keptListings = 16;
// How far the wall clock may drift from the monotonic clock (by slewing)
// before kept lists are read again.
constexpr int64_t clockToleranceNanoseconds = 1'000'000;

int64_t nanosecondsOf(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The clock that stamps files' change times.
int64_t wallClockNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanosecondsOf(t);
}

int64_t monotonicNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return nanosecondsOf(t);
}

// The moment a read begins, and what it tells of a kept answer.
struct ReadMoment {
    int64_t wall = wallClockNanoseconds();
    int64_t clockOffset = wall - monotonicNanoseconds();

    // The wall clock has not been set since a read whose offset this was.
    bool sameClockAs(int64_t offset) const { return std::llabs(offset - clockOffset) <= clockToleranceNanoseconds; }
    // No change from now on can leave the change time the stamp shows.
    bool settled(const platform::FileStamp& stamp, std::chrono::milliseconds after) const {
        return stamp.changedNanoseconds < wall - std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    }
};

ConfigStoreError storeError(const std::string& what, const std::string& shownPath, const std::system_error& e) {
    return ConfigStoreError("Could not " + what + " " + shownPath + ": " + e.code().message());
}

std::string byteCountText(uint64_t bytes) {
    constexpr uint64_t mebibyte = uint64_t(1) << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

} // namespace

ConfigManager::ConfigManager(std::string dataDirectory, std::chrono::milliseconds settledAfter, StoreLimits limits)
    : dataDirectory_(std::move(dataDirectory)), settledAfter_(settledAfter), limits_(limits) {}

std::string ConfigManager::usersDirectory() const { return dataDirectory_ + "/users"; }
std::string ConfigManager::stagedDirectory() const { return dataDirectory_ + "/staged"; }
std::string ConfigManager::userDirectory(const std::string& user) const {
    return usersDirectory() + "/" + safeUser(user);
}

std::string ConfigManager::safeUser(std::string_view user) { return userDirectoryName(user); }

std::string ConfigManager::shown(const std::string& path) const {
    const std::string prefix = dataDirectory_ + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

std::vector<std::string> ConfigManager::bootstrap() {
    std::lock_guard lock(writeMutex_);
    for (const auto& dir : {dataDirectory_, usersDirectory(), stagedDirectory()}) platform::ensureDirectory(dir, 0700);
    std::vector<std::string> passedOver;
    migratePlainConfigs(passedOver);
    return passedOver;
}

std::optional<std::string> ConfigManager::keyDamage() {
    std::lock_guard lock(mutex_);
    if (cachedKey_) return std::nullopt;
    try {
        storedKey();
    } catch (const ConfigStoreError& e) {
        return e.describe();
    }
    return std::nullopt;
}

void ConfigManager::migratePlainConfigs(std::vector<std::string>& passedOver) {
    const auto users = listDirectory(usersDirectory());
    if (!users) return;
    for (const auto& user : *users) {
        const std::string dir = usersDirectory() + "/" + user;
        if (!isDirectory(dir)) {
            passedOver.push_back("Passed over " + quotedForLog(dir) + ": it is not a user's directory");
            continue;
        }
        const auto entries = listDirectory(dir);
        if (!entries) {
            passedOver.push_back("Passed over " + quotedForLog(dir) + ": it cannot be listed");
            continue;
        }
        for (const auto& entry : *entries) {
            if (!entry.ends_with(plainSuffix) || !profileNameOf(entry)) continue;
            const std::string plainPath = dir + "/" + entry;
            const std::string sealedPath = plainPath + ".enc";
            if (platform::fileExists(sealedPath)) {
                platform::removeFile(plainPath);
                continue;
            }
            try {
                const auto data = platform::readFile(plainPath);
                if (!data) continue;
                platform::writeFileAtomic(sealedPath, encrypt(*data), 0600);
            } catch (const std::system_error& e) {
                // Left in place; the next start-up tries again.
                passedOver.push_back("Left the plaintext profile " + quotedForLog(plainPath) +
                                     " unsealed: " + e.code().message());
                continue;
            } catch (const Error& e) {
                passedOver.push_back("Left the plaintext profile " + quotedForLog(plainPath) +
                                     " unsealed: " + e.describe());
                continue;
            }
            platform::removeFile(plainPath);
        }
    }
}

std::string ConfigManager::keyPath() const { return dataDirectory_ + "/master.key"; }

std::optional<std::string> ConfigManager::storedKey() const {
    const std::string path = keyPath();
    std::optional<std::string> stored;
    try {
        stored = platform::readFile(path);
    } catch (const std::system_error& e) {
        throw ConfigStoreError("The profile key " + path + " cannot be read: " + e.code().message() + ".");
    }
    if (stored && stored->size() != AesGcm::keySize)
        throw ConfigStoreError("The profile key " + path + " is damaged: " + std::to_string(stored->size()) +
                               (stored->size() == 1 ? " byte" : " bytes") + " where " +
                               std::to_string(AesGcm::keySize) + " are expected.");
    return stored;
}

// An existing key file is never replaced, whatever it holds: the profiles
// sealed under the key it held would be lost for good. Only a missing one
// is created.
std::string ConfigManager::key() {
    if (cachedKey_) return *cachedKey_;
    std::optional<std::string> stored = storedKey();
    if (!stored) {
        std::string fresh = AesGcm::randomBytes(AesGcm::keySize);
        platform::ensureDirectory(dataDirectory_, 0700);
        bool created = false;
        try {
            created = platform::createFileExclusive(keyPath(), fresh, 0400);
        } catch (const std::system_error& e) {
            throw storeError("write", shown(keyPath()), e);
        }
        // One made meanwhile by someone else is the key, if it can serve.
        stored = created ? std::optional<std::string>(std::move(fresh)) : storedKey();
        if (!stored) throw ConfigStoreError("Could not create " + keyPath());
    }
    cachedKey_ = std::move(*stored);
    return *cachedKey_;
}

std::string ConfigManager::encrypt(std::string_view data) {
    std::string sealingKey;
    {
        std::lock_guard lock(mutex_);
        sealingKey = key();
    }
    return AesGcm::seal(sealingKey, data);
}

std::string ConfigManager::openSealed(std::string_view sealed) {
    // A box too short for nonce and tag fails before the key is touched.
    if (sealed.size() < AesGcm::overhead) throw CryptoError("incorrectParameterSize");
    return AesGcm::open(key(), sealed);
}

std::vector<std::string> ConfigManager::loadManaged(const std::string& user) { return loadManagedAt(userDirectory(user)); }

std::vector<std::string> ConfigManager::loadManagedAt(const std::string& directory) {
    std::optional<std::string> data;
    try {
        data = platform::readFile(directory + "/managed.json");
    } catch (const std::system_error&) {
        return {};
    }
    if (!data) return {};
    const ParsedJson parsed = parseJsonText(*data);
    if (!parsed.value || !parsed.value->is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : *parsed.value) {
        if (!item.is_string()) return {};
        names.push_back(item.get<std::string>());
    }
    return names;
}

void ConfigManager::saveManaged(const std::string& user, const std::vector<std::string>& names) {
    std::string data;
    try {
        data = nlohmann::json(names).dump();
        platform::writeFileAtomic(userDirectory(user) + "/managed.json", data, 0600);
    } catch (const std::exception&) {
    }
}

bool ConfigManager::isManaged(const std::string& user, const std::string& profile) {
    std::lock_guard lock(mutex_);
    const auto names = loadManaged(user);
    return std::find(names.begin(), names.end(), profile) != names.end();
}

std::string ConfigManager::storedName(const std::string& user, const std::string& name) {
    std::lock_guard lock(mutex_);
    const std::vector<std::string> stored = userProfilesLocked(user, std::nullopt).all;
    if (std::find(stored.begin(), stored.end(), name) != stored.end()) return name;
    const std::string wanted = normalizedNfc(name);
    const auto it = std::find_if(stored.begin(), stored.end(),
                                 [&](const std::string& s) { return normalizedNfc(s) == wanted; });
    return it == stored.end() ? name : *it;
}

std::vector<std::string> ConfigManager::profilesAt(const std::string& directory) {
    std::vector<std::string> names;
    forEachEntry(directory, [&](std::string_view entry) {
        if (auto name = profileNameOf(entry)) names.push_back(std::move(*name));
    });
    return sortedUnique(std::move(names));
}

// The user's directory name is worked out once, and the directory listed
// once, however many lists are wanted from it. Listing hundreds of entries
// costs the kernel far more than a status takes otherwise, so the lists are
// kept while the directory and the managed list provably stay as they were:
// every change of an entry sets the directory's change time, and every
// change of the managed list its own (a rename replaces the file), to the
// clock's time then. Lists are kept only when both change times were older
// than settledAfter_ before the read began, so that a later change cannot
// carry a stamp equal to the one seen; and only while the wall clock has not
// been set since.
ConfigManager::UserProfiles ConfigManager::userProfilesLocked(const std::string& user,
                                                              const std::optional<std::string>& serverProfileName) {
    const std::string directory = userDirectory(user);
    const std::string managedPath = directory + "/managed.json";
    const ReadMoment read;
    const auto directoryStamp = platform::fileStamp(directory);
    const auto managedStamp = platform::fileStamp(managedPath);
    const auto kept = std::find_if(listed_.begin(), listed_.end(),
                                   [&](const ListedProfiles& l) { return l.directory == directory; });
    if (kept != listed_.end()) {
        if (directoryStamp && kept->directoryStamp == *directoryStamp && kept->managedStamp == managedStamp &&
            read.sameClockAs(kept->clockOffsetNanoseconds)) {
            UserProfiles lists = kept->lists;
            if (serverProfileName) moveToFront(lists.all, kept->keys, comparedForm(*serverProfileName));
            return lists;
        }
        listed_.erase(kept);
    }

    UserProfiles lists;
    lists.all = profilesAt(directory);
    if (!lists.all.empty()) {
        const auto managedList = loadManagedAt(directory);
        const std::unordered_set<std::string> managed(managedList.begin(), managedList.end());
        lists.deletable.reserve(lists.all.size());
        for (const auto& name : lists.all)
            if (!managed.contains(name)) lists.deletable.push_back(name);
    }

    if (!directoryStamp || !read.settled(*directoryStamp, settledAfter_) ||
        (managedStamp && !read.settled(*managedStamp, settledAfter_))) {
        if (serverProfileName) lists.all = orderProfiles(std::move(lists.all), serverProfileName);
        return lists;
    }
    // Comparing every name with the server profile's costs a status with
    // hundreds of names beyond ASCII more than the rest of it: kept lists
    // keep the names' compared forms too.
    std::vector<std::string> keys;
    keys.reserve(lists.all.size());
    for (const auto& name : lists.all) keys.push_back(comparedForm(name));
    if (listed_.size() >= keptListings) listed_.erase(listed_.begin());
    listed_.push_back(ListedProfiles{directory, *directoryStamp, managedStamp, read.clockOffset, lists, std::move(keys)});
    if (serverProfileName) moveToFront(lists.all, listed_.back().keys, comparedForm(*serverProfileName));
    return lists;
}

std::vector<std::string> ConfigManager::profiles(const std::string& user) {
    std::lock_guard lock(mutex_);
    return profilesAt(userDirectory(user));
}

std::vector<std::string> ConfigManager::deletableProfiles(const std::string& user) {
    std::lock_guard lock(mutex_);
    return userProfilesLocked(user, std::nullopt).deletable;
}

ConfigManager::UserProfiles ConfigManager::userProfiles(const std::string& user,
                                                        const std::optional<std::string>& serverProfileName) {
    std::lock_guard lock(mutex_);
    return userProfilesLocked(user, serverProfileName);
}

std::vector<std::string> ConfigManager::allProfiles() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (const auto users = listDirectory(usersDirectory()))
        for (const auto& user : *users)
            if (const auto entries = listDirectory(usersDirectory() + "/" + user))
                for (const auto& entry : *entries)
                    if (auto name = profileNameOf(entry)) names.push_back(std::move(*name));
    return sortedUnique(std::move(names));
}

std::vector<std::string> ConfigManager::orderProfiles(std::vector<std::string> names,
                                                      const std::optional<std::string>& serverProfileName) {
    if (!serverProfileName || names.size() < 2) return names;
    const std::string wanted = comparedForm(*serverProfileName);
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return comparedForm(n) == wanted; });
    if (it == names.end() || it == names.begin()) return names;
    std::rotate(names.begin(), it, it + 1);
    return names;
}

std::optional<std::string> ConfigManager::storedPath(const std::string& user, const std::string& profile) {
    const std::string base = userDirectory(user) + "/" + profile;
    for (auto suffix : {sealedSuffix, plainSuffix}) {
        std::string path = base + std::string(suffix);
        if (platform::fileExists(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigManager::storedPathByTunnel(const std::string& profile) {
    const auto users = listDirectory(usersDirectory());
    if (!users) return std::nullopt;
    for (const auto& user : *users) {
        const std::string base = usersDirectory() + "/" + user + "/" + profile;
        for (auto suffix : {sealedSuffix, plainSuffix}) {
            std::string path = base + std::string(suffix);
            if (platform::fileExists(path)) return path;
        }
    }
    return std::nullopt;
}

std::string ConfigManager::decryptedContentAtPath(const std::string& path) {
    std::optional<std::string> data;
    try {
        data = platform::readFile(path);
    } catch (const std::system_error&) {
    }
    if (!data) throw ConfigError::notFound(path);
    std::string text = decodeUtf8Lossy(path.ends_with(sealedSuffix) ? openSealed(*data) : *data);
    if (auto reason = ConfigValidation::validateContent(text)) throw ConfigError::unsafe(path, *reason);
    return text;
}

std::string ConfigManager::decryptedContent(const std::string& user, const std::string& profile) {
    std::lock_guard lock(mutex_);
    const auto path = storedPath(user, profile);
    if (!path) throw ConfigError::notFound(profile);
    try {
        return decryptedContentAtPath(*path);
    } catch (const CryptoError&) {
        // The cipher's own word ("authenticationFailure") tells the user nothing.
        throw ConfigError::unopenable(profile);
    }
}

void ConfigManager::Room::record(const std::string& profile, uint64_t bytes) {
    uint64_t& held = bytesOf[profile];
    total = total - held + bytes;
    held = bytes;
}

ConfigManager::Room ConfigManager::userRoom(const std::string& directory) const {
    Room room;
    forEachEntry(directory, [&](std::string_view entry) {
        std::optional<std::string> name = profileNameOf(entry);
        if (!name) return;
        const auto stamp = platform::fileStamp(directory + "/" + std::string(entry));
        const uint64_t bytes = stamp ? static_cast<uint64_t>(std::max<int64_t>(stamp->size, 0)) : 0;
        room.bytesOf[*name] += bytes;
        room.total += bytes;
    });
    return room;
}

ConfigManager::Room ConfigManager::stagingRoom() const {
    Room room;
    const std::string directory = stagedDirectory();
    forEachEntry(directory, [&](std::string_view entry) {
        if (!entry.ends_with(plainSuffix)) return;
        const auto stamp = platform::fileStamp(directory + "/" + std::string(entry));
        const uint64_t bytes = stamp ? static_cast<uint64_t>(std::max<int64_t>(stamp->size, 0)) : 0;
        entry.remove_suffix(plainSuffix.size());
        room.bytesOf[std::string(entry)] += bytes;
        room.total += bytes;
    });
    return room;
}

void ConfigManager::checkRoom(const Room& room, const std::string& what, const std::string& profile,
                              uint64_t bytes) const {
    // The profile's own files are replaced by the save, so they count as gone.
    const auto own = room.bytesOf.find(profile);
    const size_t others = room.bytesOf.size() - (own == room.bytesOf.end() ? 0 : 1);
    const uint64_t otherBytes = room.total - (own == room.bytesOf.end() ? 0 : own->second);
    if (others + 1 > limits_.profiles)
        throw StoreFullError(what + " is full: at most " + std::to_string(limits_.profiles) +
                             (limits_.profiles == 1 ? " profile." : " profiles."));
    if (bytes > limits_.bytes || otherBytes > limits_.bytes - bytes)
        throw StoreFullError(what + " is full: at most " + byteCountText(limits_.bytes) + ".");
}

void ConfigManager::saveConfigLocked(const std::string& user, const std::string& profile, const std::string& content,
                                     bool managed, Room& room) {
    // Sealed first: without a key the store stays exactly as it is.
    const std::string sealed = encrypt(content);
    const std::string dir = userDirectory(user);
    checkRoom(room, "The profile store", profile, sealed.size());
    if (!platform::ensureDirectory(dir, 0700)) throw ConfigStoreError("Could not create " + shown(dir));
    const std::string base = dir + "/" + profile;
    const std::string path = base + std::string(sealedSuffix);
    try {
        platform::writeFileAtomic(path, sealed, 0600);
    } catch (const std::system_error& e) {
        throw storeError("write", shown(path), e);
    }
    platform::removeFile(base + std::string(plainSuffix));
    room.record(profile, sealed.size());
    if (!managed) return;
    auto names = loadManaged(user);
    if (std::find(names.begin(), names.end(), profile) != names.end()) return;
    names.push_back(profile);
    saveManaged(user, names);
}

void ConfigManager::saveConfig(const std::string& user, const std::string& profile, const std::string& content,
                               bool managed) {
    std::lock_guard lock(writeMutex_);
    Room room = userRoom(userDirectory(user));
    saveConfigLocked(user, profile, content, managed, room);
}

bool ConfigManager::deleteUserProfile(const std::string& user, const std::string& profile) {
    std::lock_guard lock(writeMutex_);
    bool removed = false;
    const std::string base = userDirectory(user) + "/" + profile;
    for (auto suffix : {plainSuffix, sealedSuffix}) {
        const std::string path = base + std::string(suffix);
        if (platform::fileExists(path) && platform::removeFile(path)) removed = true;
    }
    // Room made: a claim that did not fit may now.
    if (removed) claimBlocked_.clear();
    return removed;
}

StagingOutcome ConfigManager::stageConfigs(const std::vector<PushedProfile>& profiles) {
    std::lock_guard lock(writeMutex_);
    StagingOutcome outcome;
    if (profiles.empty()) return outcome;
    platform::ensureDirectory(stagedDirectory(), 0700);
    // Counted once: only this writer changes the directory meanwhile.
    Room room = stagingRoom();
    for (const PushedProfile& profile : profiles) {
        const std::string path = stagedDirectory() + "/" + profile.fileName + std::string(plainSuffix);
        try {
            checkRoom(room, "The staging directory", profile.fileName, profile.content.size());
            platform::writeFileAtomic(path, profile.content, 0600);
        } catch (const StoreFullError& e) {
            outcome.failure = e.describe();
        } catch (const std::system_error& e) {
            outcome.failure = storeError("write", shown(path), e).describe();
        }
        if (outcome.failure) break;
        room.record(profile.fileName, profile.content.size());
        ++outcome.staged;
    }
    // Something new to claim: a claim that did not fit tries again.
    if (outcome.staged > 0) claimBlocked_.clear();
    return outcome;
}

std::optional<std::string> ConfigManager::saveStagedConfig(const std::string& fileName, const std::string& content) {
    return stageConfigs({PushedProfile{fileName, content}}).failure;
}

bool ConfigManager::hasStagedConfig() {
    std::lock_guard lock(mutex_);
    // Asked at every status: the answer is kept while the directory shows no
    // change, by the rule of userProfilesLocked().
    const std::string directory = stagedDirectory();
    const ReadMoment read;
    const auto stamp = platform::fileStamp(directory);
    if (listedStaging_) {
        if (stamp && listedStaging_->stamp == *stamp && read.sameClockAs(listedStaging_->clockOffsetNanoseconds))
            return listedStaging_->any;
        listedStaging_.reset();
    }
    // The first staged file answers, and no name is copied.
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).ends_with(plainSuffix)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    if (stamp && read.settled(*stamp, settledAfter_)) listedStaging_ = ListedStaging{*stamp, read.clockOffset, found};
    return found;
}

bool ConfigManager::isStaged(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    return platform::fileExists(stagedDirectory() + "/" + fileName + std::string(plainSuffix));
}

std::vector<std::string> ConfigManager::stagedProfileNames() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (const auto entries = listDirectory(stagedDirectory()))
        for (const auto& entry : *entries) {
            if (!entry.ends_with(plainSuffix)) continue;
            std::string name = entry.substr(0, entry.size() - plainSuffix.size());
            // The names a claim keeps as they are.
            if (ProfileNameHelper::isValid(name)) names.push_back(std::move(name));
        }
    return names;
}

ClaimOutcome ConfigManager::claimStagedConfig(const std::string& user) {
    std::lock_guard lock(writeMutex_);
    ClaimOutcome outcome;
    if (const auto blocked = claimBlocked_.find(user); blocked != claimBlocked_.end()) {
        outcome.refusal = blocked->second;
        return outcome;
    }
    const auto entries = listDirectory(stagedDirectory());
    if (!entries) return outcome;
    // Counted once, when the first profile is to be saved: only this writer
    // changes the user's directory meanwhile.
    std::optional<Room> room;
    for (const auto& entry : *entries) {
        if (!entry.ends_with(plainSuffix)) continue;
        const std::string path = stagedDirectory() + "/" + entry;
        const std::string profile = ConfigValidation::sanitizeProfileName(entry);
        std::optional<std::string> data;
        try {
            data = platform::readFile(path);
        } catch (const std::system_error&) {
            // Stays staged for the next claim.
        }
        if (!data) continue;
        const std::string text = decodeUtf8Lossy(*data);
        // What an upload would refuse never reaches a store: it could only
        // fail, or come up other than it reads.
        std::optional<std::string> reason = ConfigValidation::validateContent(text);
        if (!reason) reason = invalidProfileValue(text);
        if (reason) {
            platform::removeFile(path);
            std::lock_guard kept(mutex_);
            auto& known = refusedPushes_[profile];
            if (known != *reason) {
                known = *reason;
                outcome.refused.emplace_back(profile, *reason);
            }
            while (refusedPushes_.size() > limits_.profiles) refusedPushes_.erase(refusedPushes_.begin());
            continue;
        }
        if (!room) room = userRoom(userDirectory(user));
        try {
            saveConfigLocked(user, profile, text, true, *room);
        } catch (const StoreFullError& e) {
            claimBlocked_[user] = e.describe();
            outcome.refusal = e.describe();
        } catch (const Error& e) {
            // A full disk or a key that cannot serve fails the rest alike.
            outcome.refusal = e.describe();
        } catch (const std::exception& e) {
            outcome.refusal = e.what();
        }
        if (outcome.refusal) break;
        platform::removeFile(path);
        outcome.claimed.push_back(profile);
        std::lock_guard kept(mutex_);
        refusedPushes_.erase(profile);
    }
    return outcome;
}

std::optional<std::string> ConfigManager::refusedPushReason(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = refusedPushes_.find(name);
    if (found == refusedPushes_.end()) return std::nullopt;
    return found->second;
}

bool ConfigManager::deleteProfile(const std::string& name) {
    std::lock_guard lock(writeMutex_);
    bool removed = false;
    if (const auto users = listDirectory(usersDirectory()))
        for (const auto& user : *users)
            for (auto suffix : {plainSuffix, sealedSuffix}) {
                const std::string path = usersDirectory() + "/" + user + "/" + name + std::string(suffix);
                if (platform::fileExists(path) && platform::removeFile(path)) removed = true;
            }
    const std::string staged = stagedDirectory() + "/" + name + std::string(plainSuffix);
    if (platform::fileExists(staged)) platform::removeFile(staged);
    claimBlocked_.clear();
    std::lock_guard kept(mutex_);
    refusedPushes_.erase(name);
    return removed;
}

} // namespace tessaron
