#include "SampleCopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "Messages.h"
#include "OwnMemoryRead.h"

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

// A sandbox may forbid reading our own memory through the kernel; then every
// input is copied on the JavaScript thread, where no read can race a release.
bool kernelReadsAllowed() {
  static const bool allowed = [] {
    float from[4] = {1, 2, 3, 4};
    float to[4] = {};
    return readOwnMemory(to, from, 4) && to[3] == 4;
  }();
  return allowed;
}

}  // namespace

std::vector<float> copySamples(const Napi::Float32Array& array) {
  std::vector<float> samples;
  samples.reserve(array.ElementLength());
  preferHugePages(samples.data(), samples.capacity() * sizeof(float));
  samples.assign(array.Data(), array.Data() + array.ElementLength());
  return samples;
}

HeldSamples::HeldSamples(const Napi::Float32Array& array) : count_(array.ElementLength()) {
  if (count_ * sizeof(float) < kWorkerCopyBytes || !kernelReadsAllowed()) {
    copied_ = copySamples(array);
    return;
  }
  held_ = Napi::Persistent(array);
  data_ = origin_ = array.Data();
}

bool HeldSamples::intact() const {
  if (origin_ == nullptr) return true;
  const Napi::Float32Array array = held_.Value();
  return !array.ArrayBuffer().IsDetached() && array.Data() == origin_ && array.ElementLength() == count_;
}

std::vector<float> HeldSamples::take() {
  if (data_ == nullptr) return std::move(copied_);
  std::vector<float> samples(count_);
  const bool read = readOwnMemory(samples.data(), data_, count_);
  data_ = nullptr;
  if (!read) throw std::runtime_error(texts::kSamplesGone);
  return samples;
}

}  // namespace pulsewright
