#pragma once
// A wake-up of the message thread that a real-time thread may signal: no
// allocation, no lock, no wait. Any number of signals before the message
// loop next runs its sources give one call of the handler there; a signal
// after the handler began gives another.
//
// The framework's own posts add the message to a queue that allocates when
// it was empty, which the device thread must never do; this one writes to a
// descriptor that the message loop watches.
//
// Threads: construction and destruction on the message thread; signal from
// any thread; the handler runs on the message thread, inside handleEvents.
#include <atomic>
#include <functional>

class RealtimeWakeup {
 public:
  explicit RealtimeWakeup(std::function<void()> handler);
  ~RealtimeWakeup();
  RealtimeWakeup(const RealtimeWakeup&) = delete;
  RealtimeWakeup& operator=(const RealtimeWakeup&) = delete;

  void signal() noexcept;
  // Drops a signal whose handler has not run yet.
  void cancel() noexcept;

 private:
  void deliver();

  std::function<void()> handler;
  std::atomic<int> pending{0};
  int descriptor = -1;
};
