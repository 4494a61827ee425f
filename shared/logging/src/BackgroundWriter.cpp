/*
 * Moves queued lines to a sink on a thread of its own. push fills the queue and run swaps it out
 * whole, calling the sink with the mutex released. The counters queued and done tell flush when
 * its lines are through, and three condition variables signal work, free space and finished
 * batches.
 */
#include "BackgroundWriter.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace mixloom::logging {

namespace {

// Linux allows 16 bytes with the closing zero and rejects a longer name outright, so the name is
// cut first.
constexpr std::size_t kThreadNameBytes = 15;

}  // namespace

BackgroundWriter::BackgroundWriter(Sink writeBatch, Options settings)
    : sink(std::move(writeBatch)), options(std::move(settings)) {}

BackgroundWriter::~BackgroundWriter() { stop(); }

bool BackgroundWriter::start() {
  std::lock_guard<std::mutex> lock(mutex);
  if (isRunning) return true;
  if (closed || failed) return false;
  stopping = false;
  try {
    // The new thread needs the mutex held here, so it cannot reach the queue before isRunning is
    // set.
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process near its limits): the callers write in
    // place from now on.
    failed = true;
    return false;
  }
  isRunning = true;
  return true;
}

bool BackgroundWriter::push(std::string line) {
  if (!running() && !start()) return false;
  std::unique_lock<std::mutex> lock(mutex);
  // A stop also ends the wait, so a caller blocked on a full queue gets false instead of hanging.
  space.wait(lock, [this] { return queue.size() < options.queueLimit || !isRunning || stopping; });
  if (!isRunning || stopping) return false;
  queue.push_back(std::move(line));
  ++queued;
  if (options.period.count() == 0) work.notify_one();
  return true;
}

void BackgroundWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex);
  // With 10 lines queued and 7 done, this waits for done to reach 10; lines pushed later do not
  // prolong it.
  const std::uint64_t target = queued;
  written.wait(lock, [&] { return done >= target || !isRunning; });
}

void BackgroundWriter::stop() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!isRunning) return;
  stopping = true;
  work.notify_one();
  space.notify_all();
  // The thread needs the mutex to write its last batch, so joining with it held would deadlock.
  lock.unlock();
  thread.join();
  lock.lock();
  isRunning = false;
  stopping = false;
  space.notify_all();
  written.notify_all();
}

void BackgroundWriter::close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set before stop, so that a push arriving in between cannot start a new thread.
    closed = true;
  }
  stop();
}

bool BackgroundWriter::running() const {
  std::lock_guard<std::mutex> lock(mutex);
  return isRunning && !stopping;
}

void BackgroundWriter::run() {
  if (!options.threadName.empty()) {
    pthread_setname_np(pthread_self(), options.threadName.substr(0, kThreadNameBytes).c_str());
  }
  const bool paced = options.period.count() > 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (paced) {
      // Arriving lines do not end this wait, only the period or a stop does; the batch may
      // therefore be empty.
      work.wait_for(lock, options.period, [this] { return stopping; });
    } else {
      work.wait(lock, [this] { return !queue.empty() || stopping; });
    }
    // At the stop a paced log makes its last pass itself; only lines still
    // queued are written here.
    if (stopping && queue.empty()) return;
    Batch batch;
    batch.swap(queue);
    space.notify_all();
    lock.unlock();
    sink(batch);
    lock.lock();
    // Counted only after the sink returns, as flush relies on it.
    done += batch.size();
    written.notify_all();
    // Lines pushed while the sink ran get another round before the thread ends.
    if (stopping && queue.empty()) return;
  }
}

}  // namespace mixloom::logging
