#include "platform/MemoryTuning.h"

#include <malloc.h>

namespace tessaron::platform {

void limitAllocatorArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void returnFreedMemoryEarly() {
    // Blocks from 256 KiB (reply bodies, batched command lines) are mapped on
    // their own and unmapped when freed; a heap gives back its end once more
    // than 1 MiB of it is unused.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void releaseFreedMemory() { ::malloc_trim(0); }

} // namespace tessaron::platform
