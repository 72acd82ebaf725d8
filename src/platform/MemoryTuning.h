#pragma once

namespace tessaron::platform {

// Caps the allocator's per-thread heaps for a process that starts a thread
// per short request: left alone, glibc gives up to eight heaps per core, each
// reserving 64 MiB of address space and holding on to what its threads
// freed. Call before the second thread starts.
void limitAllocatorArenas(int arenas);

} // namespace tessaron::platform
