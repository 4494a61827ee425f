#pragma once
// Memory for results that are written whole before anyone reads them and
// then handed to JavaScript: a decoded track is tens to hundreds of
// megabytes. Fresh memory costs the kernel a fault and a cleared page for
// every 4 KiB the decoder writes, which for a five-minute track is more
// CPU than some codecs take to decode it. So large blocks are mappings of
// their own, and a block given back (JavaScript collected the previous
// track) is kept for a while, its pages marked free for the kernel to take
// back under memory pressure but left mapped, and the next result reuses
// it without faulting its pages in again. Small blocks are plain heap
// blocks.
//
// Every block starts with a small header of its own, in front of the
// pointer handed out, that says which kind it is; a block is given back
// only through freeResultBlock.
//
// Threads: any; the kept blocks are shared under a lock.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mixloom {

namespace result_blocks {

// In front of every block: the mapping's length, or 0 for a heap block,
// and the bytes the caller asked for. The room kept for it keeps the data
// aligned as the heap's own blocks are (a mapping's data lands on a cache
// line), while the header itself asks no more alignment than the heap gives.
struct Header {
  size_t mapped;
  size_t requested;
};
constexpr size_t kHeader = 64;
static_assert(sizeof(Header) <= kHeader && kHeader % alignof(std::max_align_t) == 0);

inline Header* headerOf(const void* data) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(const_cast<void*>(data)) - kHeader);
}
inline void* dataOf(void* base) { return static_cast<unsigned char*>(base) + kHeader; }

#if defined(__linux__)

// Below this, the heap's own blocks are as cheap and are reused by the heap.
constexpr size_t kMappedLeast = size_t{1} << 20;
// What is kept for reuse: enough blocks for two stereo results (decks load
// one track while another plays), and together at most an hour of stereo
// float audio at 48 kHz.
constexpr size_t kKeptMost = 4;
constexpr size_t kKeptBytesMost = size_t{1400} << 20;
// A block not reused within this time goes back to the system at the next
// allocation or release.
constexpr std::chrono::seconds kKeptFor{30};

struct Kept {
  void* base;
  size_t mapped;
  std::chrono::steady_clock::time_point since;
};

// A few blocks at most, in room of their own: giving a block back may not
// allocate, since it happens where nothing may throw (a finalizer, a
// destructor) and often when memory has just run short. The store keeps at
// most kKeptMost, and what is taken out of it at once comes from among them.
struct Blocks {
  std::array<Kept, kKeptMost> at{};
  size_t count = 0;

  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  const Kept& front() const { return at[0]; }
  const Kept* begin() const { return at.data(); }
  const Kept* end() const { return at.data() + count; }
  const Kept& operator[](size_t i) const { return at[i]; }
  void push_back(const Kept& block) { at[count++] = block; }
  Kept take(size_t i) {
    const Kept block = at[i];
    std::copy(at.begin() + static_cast<std::ptrdiff_t>(i) + 1, at.begin() + static_cast<std::ptrdiff_t>(count),
              at.begin() + static_cast<std::ptrdiff_t>(i));
    --count;
    return block;
  }
};

struct Store {
  std::mutex lock;
  Blocks kept;  // oldest first
  size_t keptBytes = 0;
};

inline Store& store() {
  // Never destroyed (blocks may be freed during exit), and built in place:
  // first used by an allocation that must return null, not throw.
  alignas(Store) static unsigned char room[sizeof(Store)];
  static Store* const instance = new (room) Store();
  return *instance;
}

inline size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Bytes of mapping for `bytes` of data and the header; 0 when too large.
inline size_t mappingFor(size_t bytes) {
  const size_t page = pageSize();
  if (bytes > std::numeric_limits<size_t>::max() - kHeader - page) return 0;
  return (bytes + kHeader + page - 1) / page * page;
}

// Takes out the kept blocks past their time, to be unmapped by the caller
// outside the lock. Lock held.
inline void takeStale(Store& s, Blocks& out, std::chrono::steady_clock::time_point now) {
  while (!s.kept.empty() && now - s.kept.front().since > kKeptFor) {
    s.keptBytes -= s.kept.front().mapped;
    out.push_back(s.kept.take(0));
  }
}

inline void unmapAll(const Blocks& blocks) {
  for (const Kept& block : blocks) munmap(block.base, block.mapped);
}

// A mapping of exactly `mapped` bytes: a kept block where there is one (the
// smallest that holds it, cut to size, else the largest, grown), else a
// fresh one. Null when refused.
inline void* takeMapping(size_t mapped) {
  Store& s = store();
  Blocks stale;
  Kept chosen{nullptr, 0, {}};
  {
    std::lock_guard<std::mutex> guard(s.lock);
    takeStale(s, stale, std::chrono::steady_clock::now());
    // The smallest block that holds the mapping; failing that, the largest.
    const auto better = [mapped](const Kept& a, const Kept& b) {
      const bool aFits = a.mapped >= mapped;
      if (aFits != (b.mapped >= mapped)) return aFits;
      return aFits ? a.mapped < b.mapped : a.mapped > b.mapped;
    };
    size_t best = s.kept.size();
    for (size_t i = 0; i < s.kept.size(); ++i) {
      if (best == s.kept.size() || better(s.kept[i], s.kept[best])) best = i;
    }
    if (best < s.kept.size()) {
      chosen = s.kept.take(best);
      s.keptBytes -= chosen.mapped;
    }
  }
  unmapAll(stale);
  if (chosen.base != nullptr) {
    if (chosen.mapped == mapped) return chosen.base;
    if (chosen.mapped > mapped) {
      munmap(static_cast<unsigned char*>(chosen.base) + mapped, chosen.mapped - mapped);
      return chosen.base;
    }
    void* grown = mremap(chosen.base, chosen.mapped, mapped, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) return grown;
    munmap(chosen.base, chosen.mapped);
  }
  void* fresh = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return nullptr;
  // A child process has no use for decoded audio: the host's children run
  // another program at once. Shared with a child, every page of the block
  // would be copied on write, and the next result written into it would
  // fault each page again however briefly the child lived; the fork itself
  // would copy the block's page tables. The flag stays with the mapping
  // through mremap and while it is kept.
  madvise(fresh, mapped, MADV_DONTFORK);
  return fresh;
}

// Keeps a mapping for reuse, or unmaps it when it cannot be kept.
inline void giveBackMapping(void* base, size_t mapped) {
  // Marked free, the pages go to whoever needs them should memory run
  // short; until then they stay mapped and cost the next result nothing.
  if (mapped > kKeptBytesMost || madvise(base, mapped, MADV_FREE) != 0) {
    munmap(base, mapped);
    return;
  }
  Store& s = store();
  Blocks gone;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const auto now = std::chrono::steady_clock::now();
    takeStale(s, gone, now);
    while (!s.kept.empty() && (s.kept.size() >= kKeptMost || s.keptBytes + mapped > kKeptBytesMost)) {
      s.keptBytes -= s.kept.front().mapped;
      gone.push_back(s.kept.take(0));
    }
    s.kept.push_back({base, mapped, now});
    s.keptBytes += mapped;
  }
  unmapAll(gone);
}

#endif  // __linux__

}  // namespace result_blocks

// Tests only: how many given-back blocks are kept for reuse, and their bytes.
struct KeptResultBlocks {
  size_t blocks = 0;
  size_t bytes = 0;
};
inline KeptResultBlocks keptResultBlocks() {
#if defined(__linux__)
  result_blocks::Store& s = result_blocks::store();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.kept.size(), s.keptBytes};
#else
  return {};
#endif
}

// Tests only: unmaps every kept block.
inline void dropKeptResultBlocks() {
#if defined(__linux__)
  result_blocks::Store& s = result_blocks::store();
  result_blocks::Blocks gone;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    std::swap(gone, s.kept);
    s.keptBytes = 0;
  }
  result_blocks::unmapAll(gone);
#endif
}

// `bytes` (at least 1) for a result; null when the memory is refused. What
// the block holds at first is unspecified.
inline void* allocateResultBlock(size_t bytes) {
  using namespace result_blocks;
  if (bytes == 0) bytes = 1;
#if defined(__linux__)
  if (bytes >= kMappedLeast) {
    const size_t mapped = mappingFor(bytes);
    if (mapped == 0) return nullptr;
    void* base = takeMapping(mapped);
    if (base == nullptr) return nullptr;
    *static_cast<Header*>(base) = {mapped, bytes};
    return dataOf(base);
  }
#endif
  if (bytes > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
  void* base = std::malloc(bytes + kHeader);
  if (base == nullptr) return nullptr;
  *static_cast<Header*>(base) = {0, bytes};
  return dataOf(base);
}

inline void freeResultBlock(void* block) noexcept {
  using namespace result_blocks;
  if (block == nullptr) return;
  Header* header = headerOf(block);
#if defined(__linux__)
  if (header->mapped != 0) {
    giveBackMapping(header, header->mapped);
    return;
  }
#endif
  std::free(header);
}

// The block resized to `bytes` (at least 1), its first bytes kept as far as
// both sizes reach; null (the block unchanged) when the memory is refused.
// A large block's mapping is moved or cut, not copied.
inline void* reallocateResultBlock(void* block, size_t bytes) {
  using namespace result_blocks;
  if (block == nullptr) return allocateResultBlock(bytes);
  if (bytes == 0) bytes = 1;
  Header* header = headerOf(block);
#if defined(__linux__)
  if (header->mapped != 0 || bytes >= kMappedLeast) {
    const size_t mapped = mappingFor(bytes);
    if (mapped == 0) return nullptr;
    if (header->mapped == 0) {
      // From the heap into a mapping of its own: at most the heap's
      // largest small block is copied.
      void* moved = allocateResultBlock(bytes);
      if (moved == nullptr) return nullptr;
      std::memcpy(moved, block, std::min(header->requested, bytes));
      std::free(header);
      return moved;
    }
    if (mapped != header->mapped) {
      void* base = mremap(header, header->mapped, mapped, MREMAP_MAYMOVE);
      if (base == MAP_FAILED) return nullptr;
      header = static_cast<Header*>(base);
    }
    *header = {mapped, bytes};
    return dataOf(header);
  }
#endif
  if (bytes > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
  void* base = std::realloc(header, bytes + kHeader);
  if (base == nullptr) return nullptr;
  static_cast<Header*>(base)->requested = bytes;
  return dataOf(base);
}

// Bytes of memory the block holds (its header and any rounding included).
inline size_t resultBlockHeldBytes(const void* block) noexcept {
  if (block == nullptr) return 0;
  const result_blocks::Header* header = result_blocks::headerOf(block);
  return header->mapped != 0 ? header->mapped : header->requested + result_blocks::kHeader;
}

}  // namespace mixloom
