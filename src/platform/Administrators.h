#pragma once
#include <string>
#include <string_view>

namespace tessaron::platform {

// The group whose members administer the machine.
#if defined(__APPLE__)
inline constexpr std::string_view administratorsGroup = "admin";
#else
inline constexpr std::string_view administratorsGroup = "sudo";
#endif

// Whether the account is the superuser or a member of group, through its
// primary group or a supplementary one, in the account database. An unknown
// account or group counts as not a member.
bool isSuperuserOrMember(const std::string& account, std::string_view groupName);

inline bool isAdministrator(const std::string& account) { return isSuperuserOrMember(account, administratorsGroup); }

} // namespace tessaron::platform
