#include "MainThreadTimer.h"

#include <uv.h>

#include <atomic>
#include <cstdint>

#include "MainThreadMonitor.h"

namespace orchardine {

namespace {

std::atomic<bool> running{false};
uv_timer_t* timer = nullptr;

void onTimer(uv_timer_t*) { MainThreadMonitor::tick(MainThreadMonitor::Clock::now()); }

}  // namespace

void MainThreadTimer::start(uv_loop_s* callerLoop) {
  if (running.load()) return;
  uv_loop_t* mainLoop = uv_default_loop();
  if (callerLoop != mainLoop) return;
  // Lives for the life of the process: closing it at exit would race the
  // host's own loop teardown, and an unreferenced timer costs nothing.
  timer = new uv_timer_t;
  uv_timer_init(mainLoop, timer);
  const auto period = static_cast<uint64_t>(MainThreadMonitor::kTickPeriod.count());
  uv_timer_start(timer, onTimer, period, period);
  uv_unref(reinterpret_cast<uv_handle_t*>(timer));
  running = true;
  MainThreadMonitor::begin(MainThreadMonitor::Clock::now());
}

bool MainThreadTimer::isRunning() { return running.load(); }

}  // namespace orchardine
