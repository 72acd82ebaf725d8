#include "app/ui/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessaron {

namespace {

// A real directory (not a link), owned by this user, closed to everyone else.
bool isPrivateDirectory(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::optional<std::string> userRuntimeDirectory(const char* xdgRuntimeDir, const std::string& fallbackParent) {
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/' && isPrivateDirectory(xdgRuntimeDir)) return std::string(xdgRuntimeDir);
    const std::string fallback = fallbackParent + "/tessaron-" + std::to_string(::getuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // An existing entry must pass the same test: in a shared directory such
    // as /tmp it may have been put there by someone else.
    if (!isPrivateDirectory(fallback)) return std::nullopt;
    return fallback;
}

SingleInstanceLock trySingleInstanceLock(const std::string& directory) {
    const std::string path = directory + "/" + std::string(singleInstanceLockName);
    SingleInstanceLock lock;
    do {
        lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (lock.fd < 0 && errno == EINTR);
    if (lock.fd < 0) return lock;
    int rc;
    do {
        rc = ::flock(lock.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        lock.heldElsewhere = errno == EWOULDBLOCK;
        ::close(lock.fd);
        lock.fd = -1;
    }
    return lock;
}

int acquireSingleInstanceLock(const std::optional<std::string>& directory) {
    if (!directory) return -1;
    const SingleInstanceLock lock = trySingleInstanceLock(*directory);
    if (lock.heldElsewhere) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(alreadyRunningText.size()), alreadyRunningText.data());
        std::fflush(stderr);
        std::exit(0);
    }
    return lock.fd;
}

} // namespace tessaron
