// libgomp is not built with the thread sanitizer, so the hand-offs between
// the tensor library's (and OpenBLAS's) OpenMP workers look like races to
// it. Under that sanitizer the front-end tests keep the library on one
// thread; the timer's own threads are still checked.
#if defined(__SANITIZE_THREAD__)
#include <ATen/Parallel.h>

namespace {
const bool singleThreadedTensors = [] {
  at::set_num_threads(1);
  return true;
}();
}  // namespace
#endif
