/*
 * Checks that the peer of a Unix socket pair is this process's effective user, that a bad
 * descriptor gives nothing, and that user ids map to account names.
 */
#include "platform/PeerCredentials.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaron::platform {
namespace {

TEST(PeerCredentials, SocketPairPeerIsThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(peerUserId(fds[0]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peerUserId(-1));
}

TEST(PeerCredentials, AccountNames) {
    EXPECT_EQ(accountName(0), "root");
    EXPECT_EQ(accountName(65534), "nobody");
    // An id with no account.
    uid_t unused = 3999999;
    while (::getpwuid(unused) != nullptr) ++unused;
    // The loop climbs from 3999999 past every id getpwuid knows, so this id has no account.
    EXPECT_FALSE(accountName(unused));
}

} // namespace
} // namespace tessaron::platform
