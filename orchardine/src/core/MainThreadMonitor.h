#pragma once
// Judges whether the host's main event loop was held up: ticked every
// kTickPeriod by a timer on that loop (the binding's MainThreadTimer), it
// warns when a tick comes 51 ms or more after the previous one. Main thread
// only.
#include <chrono>

namespace orchardine {

class MainThreadMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the loop's timer ticks.
  static constexpr std::chrono::milliseconds kTickPeriod{10};

  // The timer starts at `now`: the next tick is measured from there, not from
  // the last tick before.
  static void begin(Clock::time_point now);

  // One tick at `now`: warns when the previous tick is 51 ms or more ago.
  static void tick(Clock::time_point now);
};

}  // namespace orchardine
