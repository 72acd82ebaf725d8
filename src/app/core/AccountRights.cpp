#include "app/core/AccountRights.h"

#include "platform/Administrators.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tessaron {

bool accountAdministersMachine() {
    const uid_t uid = ::getuid();
    if (uid == 0) return true;
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        // An account the database does not know is no administrator.
        if (rc != 0 || found == nullptr) return false;
        return platform::isAdministrator(entry.pw_name);
    }
}

} // namespace tessaron
