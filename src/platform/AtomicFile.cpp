/*
 * File operations that never leave a half-written target. Data goes to a temporary file beside the
 * target, named path plus ".tmp-" plus 12 hex digits, which is created exclusively, given its
 * mode, written and fsynced. It is then renamed over the target or hard-linked to it, and the
 * directory is fsynced. isTemporaryName recognises the same pattern so removeLeftoverTemporaries
 * can delete what an interrupted write left. Failures throw std::system_error carrying errno.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

namespace tessaron::platform {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Examples: "a" gives ".", "/a" gives "/", "/x/y" gives "/x".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr std::string_view temporaryInfix = ".tmp-";
constexpr size_t suffixLength = 12;

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s;
    auto v = rng();
    // Twelve hex digits taken four bits at a time from the low 48 bits of one 64-bit draw.
    for (size_t i = 0; i < suffixLength; ++i, v >>= 4) s.push_back(digits[v & 15]);
    return s;
}

// A name writeFileAtomic gives its temporary file.
bool isTemporaryName(std::string_view name) {
    // Requires at least one byte before ".tmp-", so a name made only of infix and suffix is not
    // matched.
    if (name.size() <= temporaryInfix.size() + suffixLength) return false;
    const std::string_view suffix = name.substr(name.size() - suffixLength);
    return name.substr(name.size() - suffixLength - temporaryInfix.size(), temporaryInfix.size()) == temporaryInfix &&
           suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void syncDirectoryOf(const std::string& path) {
    // Syncing the directory makes the rename or link itself persist. Failures here are ignored.
    int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A temporary file beside path holding data with exactly mode, synced; its
// name is returned.
std::string writeTemporary(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = path + std::string(temporaryInfix) + randomSuffix();
        // O_EXCL makes each attempt a new file, and O_NOFOLLOW refuses a symlink placed at that
        // name. A name collision (EEXIST) tries another suffix, up to 8 times.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail("create " + tmp);
    }
    if (fd < 0) fail("create " + tmp);
    // The umask may have narrowed the mode; the file must carry exactly mode.
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0) {
        // close and unlink may overwrite errno, so the first error is kept for the exception.
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        fail("write " + tmp);
    }
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        fail("write " + tmp);
    }
    return tmp;
}

} // namespace

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    const std::string tmp = writeTemporary(path, data, mode);
    // rename replaces the target in one step, so readers see either the old or the new content.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        fail("replace " + path);
    }
    syncDirectoryOf(path);
}

bool createFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
    const std::string tmp = writeTemporary(path, data, mode);
    // A hard link, unlike a rename, never takes the place of what is there.
    const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
    const int saved = errno;
    ::unlink(tmp.c_str());
    // EEXIST means the target already existed and was left untouched, so false is returned. The
    // temporary file is removed in every case.
    if (!linked && saved != EEXIST) {
        errno = saved;
        fail("create " + path);
    }
    syncDirectoryOf(path);
    return linked;
}

std::optional<std::string> readFile(const std::string& path) { return readFileTail(path, SIZE_MAX); }

std::optional<std::string> readFileTail(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("open " + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A path that is not a regular file is reported with EISDIR.
        int saved = S_ISREG(st.st_mode) ? errno : EISDIR;
        ::close(fd);
        errno = saved;
        fail("read " + path);
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // Only the last maxBytes are read. Example: a 100-byte file with maxBytes 30 starts reading at
    // offset 70.
    if (size > maxBytes && ::lseek(fd, static_cast<off_t>(size - maxBytes), SEEK_SET) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("read " + path);
    }
    std::string out;
    out.reserve(std::min(size, maxBytes));
    char buf[65536];
    // A file that grows meanwhile is read no further than maxBytes.
    while (out.size() < maxBytes) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail("read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool ensureDirectory(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    struct stat st {};
    // An existing path that is not a directory gives false.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = parentOf(path);
    // Parents are created first. Their failures are not checked here, because the mkdir below
    // reports them.
    if (parent != path && parent != "." && parent != "/") ensureDirectory(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    ::chmod(path.c_str(), mode);
    return true;
}

// A file that is already gone counts as removed.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool fileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
    const timespec& changed = st.st_ctimespec;
    const timespec& modified = st.st_mtimespec;
#else
    const timespec& changed = st.st_ctim;
    const timespec& modified = st.st_mtim;
#endif
    auto nanoseconds = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     nanoseconds(changed), nanoseconds(modified)};
}

std::vector<std::string> removeLeftoverTemporaries(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    // Any iteration error ends the walk quietly, and the files removed so far are returned.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
            isTemporaryName(it->path().filename().native()) && fs::remove(it->path(), ignored))
            removed.push_back(it->path().string());
    }
    return removed;
}

} // namespace tessaron::platform
