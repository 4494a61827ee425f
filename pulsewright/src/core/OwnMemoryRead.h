#pragma once
// Reading memory that another thread may release meanwhile: the copy goes
// through the kernel (process_vm_readv on this process), so a source range
// that is no longer mapped fails the copy instead of faulting.
//
// Any thread. `to` must hold `count` floats.
#include <cstddef>

namespace pulsewright {

// True when all `count` floats were copied; false once a part of the source
// was not readable (what was copied before it stays in `to`), or when the
// kernel refuses this kind of read (a sandbox may forbid it).
bool readOwnMemory(float* to, const float* from, std::size_t count);

}  // namespace pulsewright
