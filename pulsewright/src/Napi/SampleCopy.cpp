#include "SampleCopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pulsewright {

namespace {

// Huge pages only pay for themselves on copies of many megabytes.
constexpr size_t kHugePageWorthwhileBytes = size_t{64} << 20;

void preferHugePages(void* data, size_t bytes) {
  if (bytes < kHugePageWorthwhileBytes) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  // Advice only: where the kernel refuses, the copy takes ordinary pages.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

std::vector<float> copySamples(const Napi::Float32Array& array) {
  std::vector<float> samples;
  samples.reserve(array.ElementLength());
  preferHugePages(samples.data(), samples.capacity() * sizeof(float));
  samples.assign(array.Data(), array.Data() + array.ElementLength());
  return samples;
}

}  // namespace pulsewright
