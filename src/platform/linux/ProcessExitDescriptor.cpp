// A pidfd: readable once the process has ended, also for a process that is
// not our child (a tunnel adopted after a restart).
#include "platform/ProcessExitDescriptor.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace tessaron::platform {

int openProcessExitDescriptor(pid_t pid) {
    // Always close-on-exec.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace tessaron::platform
