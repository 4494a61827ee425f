#include "OneThreadScope.h"

#include <omp.h>

#include <ATen/Parallel.h>

// The library sets a thread's count the first time the thread asks for it:
// asking first makes sure that this does not undo the scope later.
OneThreadScope::OneThreadScope() : before(at::get_num_threads()) { omp_set_num_threads(1); }

OneThreadScope::~OneThreadScope() { omp_set_num_threads(before); }
