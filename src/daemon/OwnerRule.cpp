/*
 * Decides whether a requester may take a tunnel down: the service labels and the adopted owner let
 * anyone through, any other owner only the same account.
 */
#include "daemon/OwnerRule.h"

#include "platform/AccountNames.h"

namespace tessaron {

namespace {

bool isServiceOwner(const std::string& owner) {
    return owner == "AutoConnect" || owner == "PendingConnect" || owner == kAdoptedOwner;
}

} // namespace

// An empty owner counts as no account here, yet ownerRuleAllows gives it no pass and compares it
// as an account name.
bool ownedByNoAccount(const std::string& owner) { return owner.empty() || isServiceOwner(owner); }

bool ownerRuleAllows(const std::string& owner, const std::string& requester) {
    if (isServiceOwner(owner)) return true;
    return platform::sameAccountName(owner, requester);
}

} // namespace tessaron
