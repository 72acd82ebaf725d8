#include "app/core/AccountRights.h"

#include "platform/Administrators.h"
#include "platform/PeerCredentials.h"

#include <unistd.h>

#include <optional>
#include <string>

namespace tessaron {

bool accountAdministersMachine() {
    const uid_t uid = ::getuid();
    if (uid == 0) return true;
    // An account the database does not know is no administrator.
    const std::optional<std::string> name = platform::accountName(uid);
    return name && platform::isAdministrator(*name);
}

} // namespace tessaron
