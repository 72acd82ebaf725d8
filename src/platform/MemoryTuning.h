#pragma once

namespace tessaron::platform {

// Caps the allocator's per-thread heaps for a process that starts a thread
// per short request: left alone, glibc gives up to eight heaps per core, each
// reserving 64 MiB of address space and holding on to what its threads
// freed. Call before the second thread starts.
void limitAllocatorArenas(int arenas);

// Fixes the sizes at which freed memory goes back to the system, before the
// second thread starts. Left alone, glibc raises them after every large block
// it frees (up to 32 MiB mapped separately, 64 MiB kept unused at a heap's
// end), so one large reply or wide profile keeps the daemon that much bigger
// for the rest of its run.
void returnFreedMemoryEarly();

// Gives back to the system every whole page the heaps hold free, wherever it
// lies in them, not only at their ends: what a burst of small values left
// between values still in use.
void releaseFreedMemory();

} // namespace tessaron::platform
