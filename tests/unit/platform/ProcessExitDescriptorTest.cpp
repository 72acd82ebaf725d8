/*
 * Tests openProcessExitDescriptor: it gives a close-on-exec descriptor that polls readable once
 * the watched process ends, and it fails with ESRCH for a process already reaped. A grandchild
 * works as well as a child.
 */
#include "platform/ProcessExitDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ProcessRunner.h"

namespace tessaron::platform {
namespace {

// True only when poll reports the one descriptor ready with POLLIN within timeoutMs; a timeout of
// 0 checks without waiting.
bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(ProcessExitDescriptor, BecomesReadableWhenTheProcessEnds) {
    const pid_t child = spawnProcess("/bin/sleep", {"60"});
    ASSERT_GT(child, 0);
    const int fd = openProcessExitDescriptor(child);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(readable(fd, 0));
    ::kill(child, SIGKILL);
    // The 30-second limit only bounds the wait if the descriptor never turns readable.
    EXPECT_TRUE(readable(fd, 30000));
    ::waitpid(child, nullptr, 0);
    ::close(fd);
}

// A process that is not our child: the child of a child of ours.
TEST(ProcessExitDescriptor, WatchesAProcessThatIsNotAChild) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Once middle exits and is reaped, the grandchild is no longer a child of this process, so
    // waitpid cannot watch it.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t grandchild = spawnProcess("/bin/sleep", {"60"});
        (void)!::write(pipeFds[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    pid_t grandchild = -1;
    // The middle process sends the grandchild's pid through the pipe; a short read fails here
    // before the pid is used.
    ASSERT_EQ(::read(pipeFds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::waitpid(middle, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_GT(grandchild, 0);
    const int fd = openProcessExitDescriptor(grandchild);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_FALSE(readable(fd, 0));
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(readable(fd, 30000));
    ::close(fd);
}

TEST(ProcessExitDescriptor, NoneForAProcessThatHasGone) {
    const pid_t child = spawnProcess("/bin/true", {});
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // errno is cleared first, so the ESRCH check sees only the value this call sets.
    errno = 0;
    EXPECT_EQ(openProcessExitDescriptor(child), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace tessaron::platform
