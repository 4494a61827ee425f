/*
 * Reads the system's wall clock unless a replacement function is set.
 */
#include "WallClock.h"

#include <sys/time.h>

#include <atomic>

namespace wallclock {

namespace {
std::atomic<std::int64_t (*)()> testSource{nullptr};
}

std::int64_t nowMs() {
  // Loaded once, so the pointer tested is the one called even if another thread swaps it.
  if (auto* source = testSource.load()) return source();
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

void setSourceForTesting(std::int64_t (*source)()) { testSource = source; }

}  // namespace wallclock
