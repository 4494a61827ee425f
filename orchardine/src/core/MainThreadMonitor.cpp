/*
 * Measures the gap between successive ticks and warns when it is too long. begin and tick share
 * one stored time, so there is a single monitor for the whole process.
 */
#include "MainThreadMonitor.h"

#include "StderrLogger.h"

#include <atomic>

namespace orchardine {

namespace {

constexpr std::chrono::nanoseconds kBlockedAfter{51'000'000};

std::atomic<MainThreadMonitor::Clock::time_point> lastTick{MainThreadMonitor::Clock::now()};

}  // namespace

void MainThreadMonitor::begin(Clock::time_point now) { lastTick = now; }

void MainThreadMonitor::tick(Clock::time_point now) {
  const auto elapsed = now - lastTick.load();
  if (elapsed >= kBlockedAfter) {
    StderrLogger::warn("Main thread potentially blocked for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + "ms");
  }
  // Stored after a warning too, so one long hold-up is reported once.
  lastTick = now;
}

}  // namespace orchardine
