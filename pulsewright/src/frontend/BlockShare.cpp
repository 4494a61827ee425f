#include "BlockShare.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <ATen/Parallel.h>

#include "OneThreadScope.h"

namespace {

// What the caller and its helpers share. Helpers hold it by a shared
// pointer: one may come for a block after the caller has returned, and then
// reads only `next`.
struct Share {
  int64_t total = 0;
  int64_t block = 0;
  int64_t blocks = 0;
  // The caller's work, read only by a thread that has taken a block, which
  // the caller waits for.
  const std::function<void(int64_t, int64_t)>* work = nullptr;
  std::atomic<int64_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  int64_t settled = 0;  // blocks done, failed or dropped; under mutex
  std::exception_ptr error;
};

// Takes blocks until none is left.
void takeBlocks(Share& share) {
  const OneThreadScope oneThread;
  for (;;) {
    const int64_t index = share.next.fetch_add(1);
    if (index >= share.blocks) return;
    const int64_t first = index * share.block;
    std::exception_ptr failed;
    try {
      (*share.work)(first, std::min(share.block, share.total - first));
    } catch (...) {
      failed = std::current_exception();
    }
    int64_t dropped = 0;
    if (failed) {
      const int64_t untaken = share.next.exchange(share.blocks);
      dropped = std::max<int64_t>(0, share.blocks - untaken);
    }
    const std::lock_guard<std::mutex> lock(share.mutex);
    if (failed && !share.error) share.error = failed;
    share.settled += 1 + dropped;
    if (share.settled == share.blocks) share.finished.notify_all();
  }
}

}  // namespace

int blockHelpers() { return at::in_parallel_region() ? 0 : std::max(0, at::get_num_threads() - 1); }

void shareBlocks(int64_t total, int64_t block, int helpers,
                 const std::function<void(int64_t first, int64_t count)>& work) {
  if (total <= 0) return;
  block = std::max<int64_t>(block, 1);
  const int64_t blocks = (total + block - 1) / block;
  const int64_t launched = std::min<int64_t>(std::max(helpers, 0), blocks - 1);
  if (launched == 0) {
    const OneThreadScope oneThread;
    for (int64_t first = 0; first < total; first += block) work(first, std::min(block, total - first));
    return;
  }
  auto share = std::make_shared<Share>();
  share->total = total;
  share->block = block;
  share->blocks = blocks;
  share->work = &work;
  // A helper the pool cannot take leaves its blocks to the caller.
  try {
    for (int64_t i = 0; i < launched; ++i) at::launch([share] { takeBlocks(*share); });
  } catch (...) {
  }
  takeBlocks(*share);
  std::unique_lock<std::mutex> lock(share->mutex);
  share->finished.wait(lock, [&] { return share->settled == share->blocks; });
  if (share->error) std::rethrow_exception(share->error);
}
