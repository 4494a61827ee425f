#pragma once
// The main-thread monitor's timer on the host's default loop: ticks
// MainThreadMonitor every kTickPeriod. The timer is unreferenced, so it never
// keeps the process alive, and it is started only from the main thread (a
// worker thread's environment has a loop of its own). Main thread only.
struct uv_loop_s;

namespace orchardine {

class MainThreadTimer {
 public:
  // callerLoop: the event loop of the environment that asks. Does nothing
  // when it is not the default loop or when the timer already runs.
  static void start(uv_loop_s* callerLoop);
  static bool isRunning();
};

}  // namespace orchardine
