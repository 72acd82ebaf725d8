#pragma once
#include <sys/types.h>

namespace tessaron::platform {

// A descriptor that becomes readable once process pid has ended, whether or
// not it is a child of the caller; close-on-exec, owned by the caller. -1
// with errno set when none can be had (ESRCH: no such process).
int openProcessExitDescriptor(pid_t pid);

} // namespace tessaron::platform
