#pragma once
// The rule that decides whether a vector built on a worker can become a
// JavaScript buffer as it is, without Node-API, so that the cores that build
// results (which never see Node-API) trim by the same rule as the hand-over
// copies by; and the buffer type for results that their producer writes
// whole before anyone reads them.
//
// Threads: any; the vector belongs to the caller.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "ResultBlocks.h"

namespace mixloom {

// Tests only: the room every UnfilledBuffer grows by from now on is first
// filled with this byte (-1: left as it comes), so that a test can show
// that none of it is left in a result.
inline std::atomic<int>& unfilledFreshBytePattern() {
  static std::atomic<int> pattern{-1};
  return pattern;
}

// A growable array of a plain type for results that their producer writes
// whole before anyone reads them. Unlike a vector it writes nothing into the
// room it grows by: an hour of audio is hundreds of megabytes, and zeroing
// it only for the decoder to overwrite every sample touches each page twice.
// Its blocks are result blocks (ResultBlocks.h): a large one is a mapping
// that grows and shrinks by moving or cutting the mapping instead of
// copying the samples, so that a reservation that missed the length costs
// no copy either way, and that is reused by the next result once given
// back. Its block goes to whoever takes it with release() and is freed
// with freeResultBlock.
template <class T>
class UnfilledBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  UnfilledBuffer() noexcept = default;
  UnfilledBuffer(const UnfilledBuffer& other) : UnfilledBuffer() {
    resize(other.count);
    if (count > 0) std::memcpy(static_cast<void*>(block), other.block, count * sizeof(T));
  }
  UnfilledBuffer(UnfilledBuffer&& other) noexcept
      : block(std::exchange(other.block, nullptr)),
        count(std::exchange(other.count, 0)),
        room(std::exchange(other.room, 0)) {}
  UnfilledBuffer& operator=(UnfilledBuffer other) noexcept {
    swap(other);
    return *this;
  }
  ~UnfilledBuffer() { freeResultBlock(block); }

  void swap(UnfilledBuffer& other) noexcept {
    std::swap(block, other.block);
    std::swap(count, other.count);
    std::swap(room, other.room);
  }

  T* data() noexcept { return block; }
  const T* data() const noexcept { return block; }
  size_t size() const noexcept { return count; }
  size_t capacity() const noexcept { return room; }
  bool empty() const noexcept { return count == 0; }
  T& operator[](size_t i) noexcept { return block[i]; }
  const T& operator[](size_t i) const noexcept { return block[i]; }
  T* begin() noexcept { return block; }
  T* end() noexcept { return block + count; }
  const T* begin() const noexcept { return block; }
  const T* end() const noexcept { return block + count; }

  // Throws std::bad_alloc, the buffer unchanged, when the memory is refused.
  void reserve(size_t n) {
    if (n > room) reallocate(n);
  }
  // Elements past the old size hold whatever the memory held.
  void resize(size_t n) {
    if (n > room) reallocate(std::max(n, room + room / 2));
    count = n;
  }
  void shrink_to_fit() {
    if (room > count) reallocate(count);
  }
  void clear() noexcept { count = 0; }

  // Gives up the block (null when empty) to be freed with freeResultBlock.
  T* release() noexcept {
    count = 0;
    room = 0;
    return std::exchange(block, nullptr);
  }

  friend bool operator==(const UnfilledBuffer& a, const UnfilledBuffer& b) {
    return a.count == b.count && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const UnfilledBuffer& a, const UnfilledBuffer& b) { return !(a == b); }

 private:
  void reallocate(size_t n) {
    if (n == 0) {
      freeResultBlock(std::exchange(block, nullptr));
      room = 0;
      return;
    }
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* moved = reallocateResultBlock(block, n * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    block = static_cast<T*>(moved);
    const int pattern = unfilledFreshBytePattern().load(std::memory_order_relaxed);
    if (pattern >= 0 && n > room) std::memset(static_cast<void*>(block + room), pattern, (n - room) * sizeof(T));
    room = n;
  }

  T* block = nullptr;
  size_t count = 0;
  size_t room = 0;
};

// Whether `count` elements of `values` are close enough to its reservation
// to be handed over as they are (slack of at most an eighth).
template <class Values>
bool tightForHandOver(const Values& values, size_t count) {
  return values.capacity() - count <= count / 8;
}

// Worker thread: gives back a vector's slack where the hand-over would
// otherwise copy it, so that the copy happens here and not on the
// JavaScript thread.
template <class Values>
void prepareHandOver(Values& values) {
  if (!tightForHandOver(values, values.size())) values.shrink_to_fit();
}

}  // namespace mixloom
