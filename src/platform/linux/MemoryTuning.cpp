#include "platform/MemoryTuning.h"

#include <malloc.h>

namespace tessaron::platform {

void limitAllocatorArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

} // namespace tessaron::platform
