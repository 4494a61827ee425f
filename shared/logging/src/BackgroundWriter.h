#pragma once
// The writing thread of a log: lines handed over by any thread are written by
// one thread of the log's own, in the order they were handed over, so the
// file's input and output never lie inside the caller's timed work.
//
// Two paces: with a period of zero the thread writes as soon as lines arrive;
// with a period it wakes once per period and hands its sink whatever arrived
// since, nothing included (a log that keeps its own queue uses these calls as
// its write passes). A full queue makes the caller wait for the thread, never
// drops a line. Where no thread can be had, push answers false and the caller
// writes the line itself.
//
// Threads: every member may be called from any thread but the writer's own
// (stop and flush from the sink would wait for themselves).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mixloom::logging {

class BackgroundWriter {
 public:
  using Batch = std::deque<std::string>;
  using Sink = std::function<void(const Batch&)>;

  struct Options {
    // The thread's name as the system shows it (at most 15 bytes are kept).
    std::string threadName;
    // Zero: write as lines arrive. Otherwise: one call of the sink per period.
    std::chrono::milliseconds period{0};
    std::size_t queueLimit = 4096;
  };

  BackgroundWriter(Sink sink, Options options);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Starts the thread unless it runs; false when none could be had or after
  // close.
  bool start();
  // Queues one line, starting the thread when needed; false when the line was
  // not taken and must be written by the caller.
  bool push(std::string line);
  // Returns once every line pushed before the call has been through the sink.
  void flush();
  // Writes what is queued and ends the thread; start may run it again.
  void stop();
  // stop, and no thread is started again: later lines are the callers' own.
  void close();
  bool running() const;

 private:
  void run();

  const Sink sink;
  const Options options;
  mutable std::mutex mutex;
  std::condition_variable work, space, written;
  Batch queue;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  bool isRunning = false;
  bool stopping = false;
  bool closed = false;
  bool failed = false;
  std::thread thread;
};

}  // namespace mixloom::logging
