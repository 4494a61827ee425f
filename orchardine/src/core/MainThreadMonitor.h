#pragma once
// Reports when the host's main event loop was held up: a 10 ms repeating
// timer on the default loop warns when a tick comes 51 ms or more after the
// previous one. The timer is unreferenced, so it never keeps the process
// alive, and it is started only from the main thread (a worker thread's
// environment has a loop of its own). Main thread only.
#include <chrono>

struct uv_loop_s;

namespace orchardine {

class MainThreadMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // callerLoop: the event loop of the environment that asks. Does nothing
  // when it is not the default loop or when the timer already runs.
  static void start(uv_loop_s* callerLoop);
  static bool isRunning();

  // One tick at `now`: warns when the previous tick is 51 ms or more ago.
  static void tick(Clock::time_point now);
};

}  // namespace orchardine
