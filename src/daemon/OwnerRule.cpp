#include "daemon/OwnerRule.h"

#include "platform/AccountNames.h"

namespace tessaron {

bool ownerRuleAllows(const std::string& owner, const std::string& requester) {
    if (owner == "AutoConnect" || owner == "PendingConnect" || owner == kAdoptedOwner) return true;
    return platform::sameAccountName(owner, requester);
}

} // namespace tessaron
