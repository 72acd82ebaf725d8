#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

// Replaces path with data in one step: a temporary file in the same directory
// created with the final mode, written, synced, renamed over path, and the
// directory synced. Throws std::system_error; on failure path is untouched.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates path with data in one step, like writeFileAtomic, but never over
// anything that exists there: false, and path untouched, when something does.
// Throws std::system_error for any other failure.
bool createFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// The whole file, or no value when it does not exist. Any other failure
// (permissions, a directory, an I/O error) throws std::system_error, so a
// caller never mistakes an unreadable file for a missing one. The last path
// component is never followed if it is a symbolic link.
std::optional<std::string> readFile(const std::string& path);
// The same for at most the last maxBytes of the file, however large it is.
std::optional<std::string> readFileTail(const std::string& path, size_t maxBytes);

// Creates the directory (and missing parents) with mode when absent. Returns
// false when it cannot be created. Best effort; never throws.
bool ensureDirectory(const std::string& path, mode_t mode);

// Removes a file; a missing one counts as removed. Never throws.
bool removeFile(const std::string& path);

bool fileExists(const std::string& path);

// What stat tells of a file's identity and of its last change (symbolic
// links followed). Any change of a directory's entries, and any write to a
// file, sets its change time to the clock's time then; no program can set it
// otherwise.
struct FileStamp {
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t changedNanoseconds = 0, modifiedNanoseconds = 0; // since the epoch
    bool operator==(const FileStamp&) const = default;
};
// No value when the file cannot be looked up.
std::optional<FileStamp> fileStamp(const std::string& path);

// Removes, in directory and every directory below it (symbolic links are
// not followed), the temporary files that writeFileAtomic leaves behind when
// the process dies between their creation and their rename. Only for a
// start-up, while nothing writes there. Best effort; never throws. Returns
// the paths of the files it removed.
std::vector<std::string> removeLeftoverTemporaries(const std::string& directory);

} // namespace tessaron::platform
