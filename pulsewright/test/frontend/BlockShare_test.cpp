#include "BlockShare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>

namespace {

// Occupies every thread of the library's inter-op pool until released, so
// that a helper asked for meanwhile cannot start: a busy machine's
// unscheduled thread, made certain.
class BusyPool {
 public:
  BusyPool() : threads(at::get_num_interop_threads()) {
    for (int i = 0; i < threads; ++i) {
      at::launch([this] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return running == threads; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  ~BusyPool() { release(); }

 private:
  const int threads;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool released = false;
};

// Returns once every task queued on the pool before it has finished: one
// task per pool thread, each holding its thread until all are running.
void drainPool() {
  const int threads = at::get_num_interop_threads();
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int left = threads;
  for (int i = 0; i < threads; ++i) {
    at::launch([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return running == threads; });
      --left;
      changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return left == 0; });
}

}  // namespace

// Every element falls in exactly one block, each block runs once with the
// intra-op threads off, whatever the helpers and the block length.
TEST(BlockShare, EveryBlockOnceOnOneThread) {
  struct Case {
    int64_t total, block;
    int helpers;
  };
  for (const Case& c : std::vector<Case>{{0, 10, 3}, {1, 10, 3}, {10, 10, 3}, {1000, 10, 3}, {1001, 10, 3},
                                        {1001, 10, 0}, {1001, 1, 7}, {5, 0, 2}, {37, 5, -1}}) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(c.total));
    std::atomic<int> threaded{0};
    shareBlocks(c.total, c.block, c.helpers, [&](int64_t first, int64_t count) {
      EXPECT_GE(count, 1);
      EXPECT_LE(count, std::max<int64_t>(c.block, 1));
      if (at::get_num_threads() != 1) ++threaded;
      for (int64_t i = first; i < first + count; ++i) ++seen[static_cast<size_t>(i)];
    });
    for (int64_t i = 0; i < c.total; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << c.total << " element " << i;
    EXPECT_EQ(threaded, 0);
  }
}

// With no helper able to start, the caller does every block itself and
// returns; the helpers that start afterwards find nothing left and do no
// work.
TEST(BlockShare, NeverWaitsForHelpersThatDoNotStart) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> blocks{0};
  std::atomic<int> elsewhere{0};
  {
    BusyPool busy;
    shareBlocks(100, 10, 3, [&](int64_t, int64_t) {
      ++blocks;
      if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    EXPECT_EQ(blocks, 10);
    EXPECT_EQ(elsewhere, 0);
  }
  drainPool();
  EXPECT_EQ(blocks, 10);
}

// A quiet pool's helpers take part; the values do not depend on who takes
// which block.
TEST(BlockShare, HelpersTakeBlocksWhenTheyCan) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool helped = false;
  std::vector<int64_t> out(64, -1);
  shareBlocks(64, 1, 3, [&](int64_t first, int64_t) {
    out[static_cast<size_t>(first)] = first * first;
    std::unique_lock<std::mutex> lock(mutex);
    if (std::this_thread::get_id() != caller) {
      helped = true;
      changed.notify_all();
    } else {
      // The caller's first block waits for a helper's, so the helpers do
      // take part however quickly the caller could go through them all.
      changed.wait(lock, [&] { return helped; });
    }
  });
  EXPECT_TRUE(helped);
  for (int64_t i = 0; i < 64; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], i * i);
}

// The first failure reaches the caller after the blocks under way have
// finished, and no block starts after it returns.
TEST(BlockShare, AFailingBlockStopsThePass) {
  for (int helpers : {0, 3}) {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> afterReturn{0};
    std::atomic<bool> returned{false};
    EXPECT_THROW(shareBlocks(1000, 1, helpers,
                             [&](int64_t first, int64_t) {
                               if (returned) ++afterReturn;
                               ++started;
                               ++running;
                               if (first == 5) {
                                 --running;
                                 throw std::runtime_error("block 5");
                               }
                               --running;
                             }),
                 std::runtime_error);
    returned = true;
    EXPECT_EQ(running, 0);
    // On one thread the pass stops at the failing block.
    if (helpers == 0) {
      EXPECT_EQ(started, 6);
    }
    drainPool();
    EXPECT_EQ(afterReturn, 0);
  }
}
