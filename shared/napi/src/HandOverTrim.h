#pragma once
// The rule that decides whether a vector built on a worker can become a
// JavaScript buffer as it is, without Node-API, so that the cores that build
// results (which never see Node-API) trim by the same rule as the hand-over
// copies by; and the vector type for results that their producer writes
// whole before anyone reads them.
//
// Threads: any; the vector belongs to the caller.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace mixloom {

// An allocator whose resize() leaves new elements as the heap gave them
// instead of writing zeros into them. An hour of audio is hundreds of
// megabytes: zeroing it only for the decoder to overwrite every sample
// touches each page twice. Only for trivial element types, and only where
// every element kept is written before it is read.
// Tests only: every block an UnfilledAllocator gives from now on is first
// filled with this byte (-1: left as it comes), so that a test can show
// that none of it is left in a result.
inline std::atomic<int>& unfilledFreshBytePattern() {
  static std::atomic<int> pattern{-1};
  return pattern;
}

template <class T>
class UnfilledAllocator : public std::allocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);

 public:
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };

  UnfilledAllocator() noexcept = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    T* block = std::allocator<T>::allocate(count);
    const int pattern = unfilledFreshBytePattern().load(std::memory_order_relaxed);
    if (pattern >= 0) std::memset(static_cast<void*>(block), pattern, count * sizeof(T));
    return block;
  }

  template <class U>
  void construct(U* where) noexcept {
    ::new (static_cast<void*>(where)) U;
  }
  template <class U, class... Args>
  void construct(U* where, Args&&... args) {
    ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const UnfilledAllocator<T>&, const UnfilledAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const UnfilledAllocator<T>&, const UnfilledAllocator<U>&) noexcept {
  return false;
}

template <class T>
using UnfilledVector = std::vector<T, UnfilledAllocator<T>>;

// Whether `count` elements of `values` are close enough to its reservation
// to be handed over as they are (slack of at most an eighth).
template <class T, class A>
bool tightForHandOver(const std::vector<T, A>& values, size_t count) {
  return values.capacity() - count <= count / 8;
}

// Worker thread: gives back a vector's slack where the hand-over would
// otherwise copy it, so that the copy happens here and not on the
// JavaScript thread.
template <class T, class A>
void prepareHandOver(std::vector<T, A>& values) {
  if (!tightForHandOver(values, values.size())) values.shrink_to_fit();
}

}  // namespace mixloom
