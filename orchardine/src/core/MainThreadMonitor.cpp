#include "MainThreadMonitor.h"

#include "StderrLogger.h"

#include <uv.h>

#include <atomic>

namespace orchardine {

namespace {

constexpr uint64_t kPeriodMs = 10;
constexpr std::chrono::nanoseconds kBlockedAfter{51'000'000};

std::atomic<bool> running{false};
std::atomic<MainThreadMonitor::Clock::time_point> lastTick{MainThreadMonitor::Clock::now()};
uv_timer_t* timer = nullptr;

void onTimer(uv_timer_t*) { MainThreadMonitor::tick(MainThreadMonitor::Clock::now()); }

}  // namespace

void MainThreadMonitor::start(uv_loop_s* callerLoop) {
  if (running.load()) return;
  uv_loop_t* mainLoop = uv_default_loop();
  if (callerLoop != mainLoop) return;
  // Lives for the life of the process: closing it at exit would race the
  // host's own loop teardown, and an unreferenced timer costs nothing.
  timer = new uv_timer_t;
  uv_timer_init(mainLoop, timer);
  uv_timer_start(timer, onTimer, kPeriodMs, kPeriodMs);
  uv_unref(reinterpret_cast<uv_handle_t*>(timer));
  running = true;
  lastTick = Clock::now();
}

bool MainThreadMonitor::isRunning() { return running.load(); }

void MainThreadMonitor::tick(Clock::time_point now) {
  const auto elapsed = now - lastTick.load();
  if (elapsed >= kBlockedAfter) {
    StderrLogger::warn("Main thread potentially blocked for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + "ms");
  }
  lastTick = now;
}

}  // namespace orchardine
