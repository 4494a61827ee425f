#include "DevicePlatform.h"

#include <malloc.h>

#include <ATen/Context.h>
#include <stdexcept>

namespace platform {

bool mpsAvailable() { return at::hasMPS(); }

void mpsSynchronize() {
  // The tensor library of this build has no Apple-GPU queue to wait for.
}

void mpsEmptyCache() { throw std::runtime_error("this build's tensor library has no MPS allocator"); }

void relieveHeap() { malloc_trim(0); }

}  // namespace platform
