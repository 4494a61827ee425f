#pragma once
// Keeps an object alive until a later round of the framework's message loop.
//
// The Linux message loop collects the callbacks of every ready descriptor
// before it calls the first of them, and the callback of the framework's VST3
// run loop refers to that run loop by a plain pointer. The run loop ends with
// the last VST3 plug-in instance: an instance destroyed inside one callback
// would free it while a later callback of the same round still uses it. So
// plug-ins leave in two steps: their editors close first (the run loop then
// watches none of their descriptors), and the instances are handed here and
// destroyed at the start of a later round, which can hold no call into a run
// loop that no instance uses any more.
//
// Threads: message thread only. Once the loop has been told to stop, objects
// are destroyed at once; whatever is still held when the framework shuts down
// goes with its other objects deleted at shutdown.
#include <memory>

namespace mixloom {

void releaseInLaterRound(std::shared_ptr<void> object);

}  // namespace mixloom
