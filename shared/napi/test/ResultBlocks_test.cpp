#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "HandOverTrim.h"
#include "ResultBlocks.h"

// Set on a thread, every allocation through operator new there fails, as
// it does once the address space is spent.
thread_local bool refuseAllocations = false;

void* operator new(std::size_t bytes) {
  void* block = refuseAllocations ? nullptr : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr size_t kMiB = size_t{1} << 20;

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void forgetKeptBlocks() {
  mixloom::dropKeptResultBlocks();
  ASSERT_EQ(mixloom::keptResultBlocks().blocks, 0U);
}

std::vector<unsigned char> pattern(size_t bytes, unsigned seed) {
  std::vector<unsigned char> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return out;
}

}  // namespace

TEST(ResultBlocks, ResizingKeepsTheContentAcrossEveryKindOfBlock) {
  // Heap to heap, heap to mapping, mapping to larger and smaller mappings,
  // back below the heap's size: the bytes both sizes reach survive each step.
  const size_t steps[] = {1, 4000, kMiB - 65, kMiB, 3 * kMiB + 7, 40 * kMiB, 5 * kMiB, 100, 2 * kMiB};
  const std::vector<unsigned char> bytes = pattern(40 * kMiB, 3);
  void* block = nullptr;
  size_t size = 0;
  for (const size_t next : steps) {
    block = mixloom::reallocateResultBlock(block, next);
    ASSERT_NE(block, nullptr) << next;
    const size_t kept = std::min(size, next);
    EXPECT_EQ(std::memcmp(block, bytes.data(), kept), 0) << size << " -> " << next;
    std::memcpy(block, bytes.data(), next);
    EXPECT_GE(mixloom::resultBlockHeldBytes(block), next);
    size = next;
  }
  mixloom::freeResultBlock(block);
  mixloom::freeResultBlock(nullptr);
}

TEST(ResultBlocks, RefusesWhatNoMappingCanHold) {
  EXPECT_EQ(mixloom::allocateResultBlock(SIZE_MAX), nullptr);
  EXPECT_EQ(mixloom::allocateResultBlock(SIZE_MAX - 100), nullptr);
  void* block = mixloom::allocateResultBlock(2 * kMiB);
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, 2 * kMiB);
  EXPECT_EQ(mixloom::reallocateResultBlock(block, SIZE_MAX - 10), nullptr);
  // Left as it was.
  EXPECT_EQ(static_cast<unsigned char*>(block)[2 * kMiB - 1], 7);
  mixloom::freeResultBlock(block);
}

TEST(ResultBlocks, AGivenBackBlockIsReusedWithoutFaultingItsPagesInAgain) {
  forgetKeptBlocks();
  const size_t bytes = 64 * kMiB;
  void* first = mixloom::allocateResultBlock(bytes);
  ASSERT_NE(first, nullptr);
  const long beforeFresh = minorFaults();
  std::memset(first, 1, bytes);
  const long freshFaults = minorFaults() - beforeFresh;
  mixloom::freeResultBlock(first);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 1U);

  void* second = mixloom::allocateResultBlock(bytes);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 0U);
  const long beforeReuse = minorFaults();
  std::memset(second, 2, bytes);
  const long reusedFaults = minorFaults() - beforeReuse;
  // Fresh memory faults once a page (or once a huge page where the system
  // hands those out); reused memory not at all, unless the system took
  // pages back under memory pressure in between.
  EXPECT_GE(freshFaults, static_cast<long>(bytes / (2 * kMiB)));
  EXPECT_LT(reusedFaults, freshFaults / 4 + 1) << "fresh " << freshFaults;
  mixloom::freeResultBlock(second);
}

TEST(ResultBlocks, TakesTheSmallestKeptBlockThatHoldsTheRequestAndCutsIt) {
  forgetKeptBlocks();
  void* large = mixloom::allocateResultBlock(48 * kMiB);
  void* medium = mixloom::allocateResultBlock(24 * kMiB);
  void* small = mixloom::allocateResultBlock(4 * kMiB);
  mixloom::freeResultBlock(large);
  mixloom::freeResultBlock(medium);
  mixloom::freeResultBlock(small);
  ASSERT_EQ(mixloom::keptResultBlocks().blocks, 3U);

  // 20 MiB fits the 24 MiB block best, which is cut to the request.
  void* taken = mixloom::allocateResultBlock(20 * kMiB);
  EXPECT_EQ(taken, medium);
  EXPECT_LT(mixloom::resultBlockHeldBytes(taken), 20 * kMiB + 8192);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 2U);
  // Larger than every kept block: the largest is grown.
  void* grown = mixloom::allocateResultBlock(60 * kMiB);
  ASSERT_NE(grown, nullptr);
  std::memset(grown, 3, 60 * kMiB);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 1U);
  EXPECT_EQ(mixloom::keptResultBlocks().bytes, mixloom::resultBlockHeldBytes(small));
  // Small requests stay on the heap and leave the kept block alone.
  void* heap = mixloom::allocateResultBlock(1000);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 1U);
  for (void* block : {taken, grown, heap}) mixloom::freeResultBlock(block);
  mixloom::freeResultBlock(mixloom::allocateResultBlock(4 * kMiB));
}

TEST(ResultBlocks, KeepsAtMostItsCountAndBytesOldestGoingFirst) {
  forgetKeptBlocks();
  using mixloom::result_blocks::kKeptBytesMost;
  using mixloom::result_blocks::kKeptMost;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kKeptMost + 2; ++i) blocks.push_back(mixloom::allocateResultBlock((i + 2) * kMiB));
  for (void* block : blocks) mixloom::freeResultBlock(block);
  const auto kept = mixloom::keptResultBlocks();
  EXPECT_EQ(kept.blocks, kKeptMost);
  // The newest are the ones kept: the first two went.
  size_t newestBytes = 0;
  for (size_t i = 2; i < blocks.size(); ++i) newestBytes += mixloom::result_blocks::mappingFor((i + 2) * kMiB);
  EXPECT_EQ(kept.bytes, newestBytes);

  // One block of nearly all the bytes pushes out what it cannot sit beside.
  void* big = mixloom::allocateResultBlock(kKeptBytesMost - 4 * kMiB);
  ASSERT_NE(big, nullptr);
  mixloom::freeResultBlock(big);
  EXPECT_LE(mixloom::keptResultBlocks().bytes, kKeptBytesMost);
  EXPECT_LT(mixloom::keptResultBlocks().blocks, kKeptMost);
  // Past the store's bytes, a block is not kept at all.
  void* huge = mixloom::allocateResultBlock(kKeptBytesMost + kMiB);
  const auto before = mixloom::keptResultBlocks();
  mixloom::freeResultBlock(huge);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, before.blocks);
  EXPECT_EQ(mixloom::keptResultBlocks().bytes, before.bytes);
}

TEST(ResultBlocks, GivingBackAndTakingAKeptBlockAllocateNothing) {
  // A block is given back from finalizers and destructors, where a failed
  // allocation ends the process, and most often just after memory ran out.
  forgetKeptBlocks();
  using mixloom::result_blocks::kKeptMost;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kKeptMost + 2; ++i) blocks.push_back(mixloom::allocateResultBlock(2 * kMiB));
  refuseAllocations = true;
  for (void* block : blocks) mixloom::freeResultBlock(block);  // the oldest pushed out twice
  void* again = mixloom::allocateResultBlock(2 * kMiB);
  refuseAllocations = false;
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, kKeptMost - 1);
  mixloom::freeResultBlock(again);
}

TEST(ResultBlocks, ThreadsTakingAndGivingBackNeverShareABlock) {
  // Each thread fills its block with its own byte and checks it before
  // giving it back: a block handed to two threads at once shows as a byte
  // of the other's.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < 40; ++round) {
        const size_t bytes = (static_cast<size_t>(round % 5) + 1) * kMiB + static_cast<size_t>(t) * 4096;
        auto* block = static_cast<unsigned char*>(mixloom::allocateResultBlock(bytes));
        if (block == nullptr) {
          ++mismatches;
          return;
        }
        std::memset(block, t + 1, bytes);
        std::this_thread::yield();
        for (size_t i = 0; i < bytes; i += 4093) {
          if (block[i] != t + 1) ++mismatches;
        }
        if (block[bytes - 1] != t + 1) ++mismatches;
        mixloom::freeResultBlock(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(mixloom::keptResultBlocks().blocks, mixloom::result_blocks::kKeptMost);
}

TEST(ResultBlocks, AChildProcessNeitherInheritsABlockNorMakesItFaultAgain) {
  // Each way a mapped block comes about: fresh, grown, cut from a larger
  // kept one, and reused as it was given back.
  forgetKeptBlocks();
  const size_t bytes = 16 * kMiB;
  struct Case {
    const char* name;
    void* block;
  };
  void* fresh = mixloom::allocateResultBlock(bytes);
  void* grown = mixloom::reallocateResultBlock(mixloom::allocateResultBlock(2 * kMiB), bytes);
  mixloom::freeResultBlock(mixloom::allocateResultBlock(bytes + 8 * kMiB));
  void* cut = mixloom::allocateResultBlock(bytes);
  mixloom::freeResultBlock(mixloom::allocateResultBlock(bytes));
  void* reused = mixloom::allocateResultBlock(bytes);
  for (const Case& c : {Case{"fresh", fresh}, Case{"grown", grown}, Case{"cut", cut}, Case{"reused", reused}}) {
    ASSERT_NE(c.block, nullptr) << c.name;
    auto* data = static_cast<unsigned char*>(c.block);
    std::memset(data, 1, bytes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // mincore fails with ENOMEM on an address with nothing mapped.
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      auto* first = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(data) / page * page);
      unsigned char resident[4];
      _exit(mincore(first, page, resident) != 0 && errno == ENOMEM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the child has the block";
    // Written again after the child is gone, the pages are still the
    // parent's own: shared with a child they would fault once each.
    const long before = minorFaults();
    std::memset(data, 2, bytes);
    const long faults = minorFaults() - before;
    EXPECT_LT(faults, static_cast<long>(bytes / 4096 / 8)) << c.name;
    EXPECT_EQ(data[bytes - 1], 2) << c.name;
  }
  for (void* block : {fresh, grown, cut, reused}) mixloom::freeResultBlock(block);
}

TEST(ResultBlocks, AnUnfilledBufferTakesAndGivesBackResultBlocks) {
  forgetKeptBlocks();
  const float* first = nullptr;
  {
    mixloom::UnfilledBuffer<float> channel;
    channel.resize(4 * kMiB);
    first = channel.data();
    channel[4 * kMiB - 1] = 1.0F;
  }
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 1U);
  mixloom::UnfilledBuffer<float> again;
  again.reserve(4 * kMiB);
  EXPECT_EQ(again.data(), first);
  // What a released block is freed with.
  float* released = again.release();
  mixloom::freeResultBlock(released);
  EXPECT_EQ(mixloom::keptResultBlocks().blocks, 1U);
}
