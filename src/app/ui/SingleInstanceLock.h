#pragma once
// One app per user: an exclusive lock on a file in the user's own runtime
// directory, held for the life of the process.
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

inline constexpr std::string_view singleInstanceLockName = "com.kestrom.tessaron.app.lock";
inline constexpr std::string_view alreadyRunningText = "Tessaron.app is already running.";

// The directory for the lock: xdgRuntimeDir when it names a directory of
// this user that no one else may enter, else a private directory
// "tessaron-<uid>" under fallbackParent, made with mode 0700 when missing.
// Absent when neither is usable.
std::optional<std::string> userRuntimeDirectory(const char* xdgRuntimeDir, const std::string& fallbackParent);

struct SingleInstanceLock {
    // The open lock file; -1 when it could not be opened (the app then runs
    // without the protection).
    int fd = -1;
    // Another process holds the lock.
    bool heldElsewhere = false;
};

// Opens the lock file in directory without following a link, and takes the
// lock without waiting. The descriptor is not inherited by child processes.
SingleInstanceLock trySingleInstanceLock(const std::string& directory);

// As above; when another instance holds the lock, writes the already-running
// text to standard error and ends the process with status 0. Returns the
// descriptor or -1.
int acquireSingleInstanceLock(const std::optional<std::string>& directory);

} // namespace tessaron
