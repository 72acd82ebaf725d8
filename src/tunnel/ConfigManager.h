#pragma once
#include "ipc/Error.h"
#include "platform/AtomicFile.h"
#include "tunnel/TunnelRoutes.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaron {

// A file-system step of the store failed (a directory, the master key or a
// profile could not be created, read or written).
class ConfigStoreError : public Error {
public:
    using Error::Error;
};

// A save would take an account's store past one of its limits; nothing was
// written.
class StoreFullError : public Error {
public:
    using Error::Error;
};

// What one account's store may hold, so that no account can fill the disk
// the daemon writes to. Staged profiles count for nobody until claimed; the
// staging directory has the same limits of its own.
struct StoreLimits {
    size_t profiles = 1000;
    uint64_t bytes = uint64_t(16) << 20; // of stored profile files
};

// A tunnel that runs, or is coming up, as the conflict check compares with it.
struct ActiveTunnel {
    std::string name;
    // What it was brought up with; absent when its record is older than that.
    std::optional<TunnelRoutes> routes;
    // The account whose profile it runs; absent for a tunnel of no account
    // (brought up by the daemon on its own, or adopted without an owner).
    std::optional<std::string> account;
};

// A profile the management server pushed, as it is to be staged. fileName
// must satisfy the profile-name rule; callers check it.
struct PushedProfile {
    std::string fileName;
    std::string content;
};

struct StagingOutcome {
    size_t staged = 0; // the first ones, in the order given
    // Why the next one was not staged; it and every one after it were left
    // out.
    std::optional<std::string> failure;
};

struct ClaimOutcome {
    std::vector<std::string> claimed; // in listing order
    // Why the claim stopped before the staged profiles' end; the rest stays
    // staged.
    std::optional<std::string> refusal;
    // Staged profiles whose values an upload would refuse, each with the
    // first refusal; they are taken out of staging. Each name and reason is
    // told once.
    std::vector<std::pair<std::string, std::string>> refused;
};

// The daemon's store of WireGuard profiles under one data directory: a
// directory per user with profiles sealed under one master key, the staging
// directory for profiles pushed by the management server, each user's list
// of managed profiles, and the address-conflict checks that read them.
//
// Operations that change files run one at a time under the writers' lock,
// from start to end, so they never interleave. Operations that only read
// take another lock, which guards the kept answers and the key; a writer
// takes it only for moments. A status therefore never waits for a claim of a
// thousand profiles. Every file is replaced in one step, so a reader sees
// each one as it was before a write or after it, never in between.
class ConfigManager {
public:
    // A user's lists are read again from the files at every call, except
    // while the directory and its managed list have shown no change since
    // settledAfter before they were last read: the time stamps a change
    // leaves are then surely newer than the ones seen. It must exceed the
    // file system's time-stamp granularity and the kernel's clock tick.
    explicit ConfigManager(std::string dataDirectory,
                           std::chrono::milliseconds settledAfter = std::chrono::seconds(3), StoreLimits limits = {});

    // Creates the directories and seals profiles an earlier version left in
    // plaintext. Never fails; returns one line for each file it passed over,
    // naming it and saying why.
    std::vector<std::string> bootstrap();
    // What is wrong with the master key file, when one exists that cannot
    // serve (unreadable, or of the wrong size); none for a sound or missing
    // one. Such a file is never replaced: every operation that needs the key
    // fails with this text.
    std::optional<std::string> keyDamage();

    // The user's profile names, each once, sorted by code point in NFC.
    std::vector<std::string> profiles(const std::string& user);
    // profiles() without the user's managed ones.
    std::vector<std::string> deletableProfiles(const std::string& user);
    struct UserProfiles {
        std::vector<std::string> all;       // as profiles()
        std::vector<std::string> deletable; // as deletableProfiles()
    };
    // Both lists from one listing of the user's directory, for a status;
    // the first ordered as orderProfiles orders it for serverProfileName.
    UserProfiles userProfiles(const std::string& user,
                              const std::optional<std::string>& serverProfileName = std::nullopt);
    // Every user's profile names, each once, sorted as profiles().
    std::vector<std::string> allProfiles();
    // Moves the server profile (compared without regard to case) to the front.
    static std::vector<std::string> orderProfiles(std::vector<std::string> names,
                                                  const std::optional<std::string>& serverProfileName);

    // The stored profile's text, opened and passed through the allow-list.
    // Throws ConfigError (unopenable for one the cipher refuses) or
    // ConfigStoreError.
    std::string decryptedContent(const std::string& user, const std::string& profile);
    // Seals and stores a profile, replacing one of the same name; managed
    // also records it in the user's managed list. Throws StoreFullError
    // (before anything is written) when the user's store would pass one of
    // its limits, ConfigStoreError or CryptoError. The content is not
    // validated here.
    void saveConfig(const std::string& user, const std::string& profile, const std::string& content, bool managed);
    // True when at least one file of the profile was removed.
    bool deleteUserProfile(const std::string& user, const std::string& profile);

    bool isManaged(const std::string& user, const std::string& profile);

    // The name under which the user's store holds the profile named name
    // (in NFC): name itself when stored so, else a stored name of the same
    // NFC form (one stored before names were brought to NFC); name when
    // there is none.
    std::string storedName(const std::string& user, const std::string& name);

    // Staged profiles: plaintext files pushed for no user in particular until
    // the next user's request claims them.
    // Stages the profiles in order, each file written in one step, until the
    // first that cannot be: the staging directory would pass one of the
    // store's limits (a profile replacing a staged one of its name counts
    // without it), or the write failed.
    StagingOutcome stageConfigs(const std::vector<PushedProfile>& profiles);
    // One profile as stageConfigs stages it; the reason it was not, if not.
    std::optional<std::string> saveStagedConfig(const std::string& fileName, const std::string& content);
    bool hasStagedConfig();
    bool isStaged(const std::string& fileName);
    std::vector<std::string> stagedProfileNames();

    // Moves the staged profiles into the user's store as managed, in listing
    // order, until the first that the store cannot take. One that would pass
    // the user's store limits ends the claim for that user until the store
    // sees a change that may make room (a new push or a deletion): until
    // then each claim gives the same refusal at once.
    ClaimOutcome claimStagedConfig(const std::string& user);
    // The reason a pushed profile of this name was taken out of staging,
    // while no sound one has been claimed since.
    std::optional<std::string> refusedPushReason(const std::string& name);
    // Removes the profile from every user and from staging; true when a
    // user's file was removed.
    bool deleteProfile(const std::string& name);

    // The first active tunnel whose routes overlap the new profile's. A
    // tunnel's routes are those it was brought up with; for one whose record
    // predates keeping them, its account's profile of that name, and for one
    // of no account the first user directory that holds the name.
    std::optional<std::string> findAllowedIpsConflict(const std::string& user, const std::string& profile,
                                                      const std::vector<ActiveTunnel>& activeTunnels);
    // The message for a local network that the new profile's routes, the
    // server's remote LANs or the profile's own address would swallow.
    std::optional<std::string> findLocalLanConflict(const std::string& user, const std::string& profile,
                                                    const std::vector<std::string>& remoteLanCidrs);

private:
    std::string usersDirectory() const;
    std::string stagedDirectory() const;
    std::string userDirectory(const std::string& user) const;
    static std::string safeUser(std::string_view user);
    // A path as the store's errors name it: within the data directory, whose
    // place on this machine is none of a requester's business.
    std::string shown(const std::string& path) const;

    void migratePlainConfigs(std::vector<std::string>& passedOver);
    std::string keyPath() const;
    // The key file's bytes, none when it does not exist; throws
    // ConfigStoreError when it exists but cannot serve as the key.
    std::optional<std::string> storedKey() const;
    // The key; with mutex_ held.
    std::string key();
    // Takes mutex_ for the key, so writers call it without holding it.
    std::string encrypt(std::string_view data);
    // With mutex_ held.
    std::string openSealed(std::string_view sealed);

    std::vector<std::string> loadManaged(const std::string& user);
    std::vector<std::string> loadManagedAt(const std::string& directory);
    void saveManaged(const std::string& user, const std::vector<std::string>& names);

    std::vector<std::string> profilesAt(const std::string& directory);
    UserProfiles userProfilesLocked(const std::string& user, const std::optional<std::string>& serverProfileName);
    std::optional<std::string> storedPath(const std::string& user, const std::string& profile);
    std::optional<std::string> storedPathByTunnel(const std::string& profile);
    std::string decryptedContentAtPath(const std::string& path);

    // What a directory of the store holds, by profile: the bytes of its
    // files (a profile kept in both forms counts both). Kept up to date by
    // the writer that took it, under the writers' lock.
    struct Room {
        std::unordered_map<std::string, uint64_t> bytesOf;
        uint64_t total = 0;
        void record(const std::string& profile, uint64_t bytes);
    };
    // A user's directory: every profile of it. The staging directory: every
    // "<name>.conf" in it, under its name.
    Room userRoom(const std::string& directory) const;
    Room stagingRoom() const;
    // Throws StoreFullError, naming what, when the directory, with profile
    // replaced by one of bytes, would pass a limit.
    void checkRoom(const Room& room, const std::string& what, const std::string& profile, uint64_t bytes) const;
    // With the writers' lock held.
    void saveConfigLocked(const std::string& user, const std::string& profile, const std::string& content, bool managed,
                          Room& room);

    // The routes of a tunnel whose record keeps none, read from its profile.
    std::optional<TunnelRoutes> storedRoutesOf(const ActiveTunnel& tunnel);
    std::vector<std::string> readAllowedIps(const std::string& path);
    std::vector<std::string> readAddress(const std::string& path);
    std::optional<std::string> readProfileText(const std::string& path);

    // A user's lists as last read, with the stamps of the directory and its
    // managed list taken before the read, and the wall clock's offset from
    // the monotonic clock then (a clock set back could let a later change
    // carry an old stamp).
    struct ListedProfiles {
        std::string directory;
        platform::FileStamp directoryStamp;
        std::optional<platform::FileStamp> managedStamp;
        int64_t clockOffsetNanoseconds = 0;
        UserProfiles lists;
        // Each of lists.all as the server profile's name is compared with it.
        std::vector<std::string> keys;
    };

    const std::string dataDirectory_;
    const std::chrono::milliseconds settledAfter_;
    const StoreLimits limits_;
    std::mutex writeMutex_;
    // Users whose last claim passed their store's limits, with its refusal;
    // under writeMutex_.
    std::map<std::string, std::string> claimBlocked_;
    std::mutex mutex_;
    // Names of pushed profiles taken out of staging for their values, with
    // the reason, at most limits_.profiles of them.
    std::map<std::string, std::string> refusedPushes_;
    std::optional<std::string> cachedKey_;
    std::vector<ListedProfiles> listed_;
    // The answer of hasStagedConfig() kept the same way, for the staging
    // directory.
    struct ListedStaging {
        platform::FileStamp stamp;
        int64_t clockOffsetNanoseconds = 0;
        bool any = false;
    };
    std::optional<ListedStaging> listedStaging_;
};

} // namespace tessaron
