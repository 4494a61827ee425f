#pragma once
// The caller's samples as a request keeps them.
//
// copySamples makes the one copy on the JavaScript thread, where its cost is
// mostly the first touch of fresh memory: an hour at 44.1 kHz is 635 MB, a
// hundred and fifty thousand page faults. Asking for huge pages for the copy
// cuts those to a few hundred where the kernel allows them; the samples are
// the same either way.
//
// HeldSamples moves that copy onto the worker for long inputs: the JavaScript
// thread only takes a reference to the caller's array, and the worker reads
// the samples from it. The caller must then leave the array as it is until
// the promise settles. Should the caller's memory go away in the meantime
// (its buffer detached, then collected, or its environment torn down), the
// worker's read fails cleanly instead of touching unmapped memory. Short
// inputs, and every input where the process may not read its own memory
// through the kernel (a sandbox that forbids it), are still copied at once.
#include <napi.h>

#include <cstddef>
#include <vector>

namespace pulsewright {

std::vector<float> copySamples(const Napi::Float32Array& array);

class HeldSamples {
 public:
  // JavaScript thread.
  explicit HeldSamples(const Napi::Float32Array& array);
  // JavaScript thread (the reference is Node-API's).
  ~HeldSamples() = default;
  HeldSamples(HeldSamples&&) = default;
  HeldSamples& operator=(HeldSamples&&) = default;

  size_t size() const { return count_; }

  // Worker thread, once: the samples. Throws std::runtime_error with
  // texts::kSamplesGone when the caller's memory could not be read, and
  // std::bad_alloc when the copy does not fit.
  std::vector<float> take();
  // JavaScript thread, after the worker: false when the caller's buffer was
  // detached (or replaced) since the call. A detached buffer's memory may
  // have been freed and handed to another allocation before the worker read
  // it, so what was read cannot be trusted even when the read succeeded.
  bool intact() const;

 private:
  std::vector<float> copied_;
  Napi::Reference<Napi::Float32Array> held_;
  const float* data_ = nullptr;
  const float* origin_ = nullptr;
  size_t count_ = 0;
};

// Inputs of at least this many bytes are read on the worker (where the
// kernel lets the process read its own memory safely).
inline constexpr size_t kWorkerCopyBytes = size_t{16} << 20;

}  // namespace pulsewright
