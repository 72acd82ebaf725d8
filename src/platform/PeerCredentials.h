#pragma once
// Who is at the other end of a connected local stream socket.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tessaron::platform {

// The peer's effective user id as the kernel recorded it at connect time, or
// no value when the socket cannot tell.
std::optional<uid_t> peerUserId(int fd);

// The account name of uid in the account database, or no value when there is
// no entry.
std::optional<std::string> accountName(uid_t uid);

} // namespace tessaron::platform
