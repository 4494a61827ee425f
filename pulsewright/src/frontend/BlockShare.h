#pragma once
// A pass made of independent blocks (element-wise over frames, or frame by
// frame), shared out among the calling thread and up to `helpers` threads of
// the tensor library's inter-op pool, each block taken by whichever thread
// comes for it first.
//
// Why not a parallel region: a region hands every thread its share up front
// and joins all of them, so on a busy machine it waits for a woken thread
// that the system has not yet run, often for longer than the whole pass
// takes on one thread. Here the caller starts on the blocks at once, takes
// those that no helper has come for, and waits at the end only for blocks
// already under way; a helper that comes when none is left does nothing. The
// pass is thus never slower than on one thread by more than a block, and on
// a quiet machine the helpers take their share.
//
// Values: every block runs on a single thread with the library's intra-op
// threads off, so each is computed exactly as the same block on one thread;
// how the blocks fall to threads changes nothing.
//
// Threads: `work` runs on the caller and on the helpers, each block once,
// and only before shareBlocks returns; it must only write what its own block
// owns. The first exception a block throws is rethrown on the caller, after
// the blocks under way have finished; the blocks not yet taken are dropped.
#include <cstdint>
#include <functional>

void shareBlocks(int64_t total, int64_t block, int helpers,
                 const std::function<void(int64_t first, int64_t count)>& work);

// Helpers for a pass on the calling thread: its intra-op thread count less
// itself. 0 with one thread, and inside a parallel region.
int blockHelpers();
