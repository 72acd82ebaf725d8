#pragma once
// Who may take a running tunnel down. Tunnels that the daemon brought up on
// its own (auto-connect, a server request, or adopted after a restart) belong
// to nobody in particular; any other tunnel only to the account that started
// it, its name compared as the platform compares account names.
#include <string>

namespace tessaron {

// The owner of a tunnel found running at start-up.
inline constexpr const char* kAdoptedOwner = "Unknown";

// An owner that names no account: a label of the daemon's own (a service
// requester, or the owner of an adopted tunnel) or nothing at all.
bool ownedByNoAccount(const std::string& owner);

bool ownerRuleAllows(const std::string& owner, const std::string& requester);

} // namespace tessaron
