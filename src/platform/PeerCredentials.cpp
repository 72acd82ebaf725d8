/*
 * Looks up an account name with the reentrant getpwuid_r, growing its buffer as needed.
 */
#include "platform/PeerCredentials.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessaron::platform {

std::optional<std::string> accountName(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small: it doubles from the sysconf hint or 1024 bytes,
        // and once it reaches 1 MiB, ERANGE gives no value.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        return std::string(found->pw_name);
    }
}

} // namespace tessaron::platform
