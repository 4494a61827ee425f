#pragma once
// What the pipeline needs of the machine's graphics devices and heap, in one
// place. This build runs on Linux with a CPU-only tensor library: Apple's GPU
// (MPS) is asked for through the library and never present, and the heap is
// relieved with glibc's malloc_trim.
//
// Threads: callers hold torchGlobalMutex, so no two run at once.

namespace platform {

// True when the tensor library reports an Apple GPU it can use.
bool mpsAvailable();

// Waits for queued Apple-GPU work. Only called when mpsAvailable().
void mpsSynchronize();

// Empties the Apple-GPU allocator's cache. Only called when mpsAvailable();
// throws std::runtime_error when the back end offers no way to do so.
void mpsEmptyCache();

// Returns free heap memory to the system. Never throws.
void relieveHeap();

}  // namespace platform
