#include "MainThreadMonitor.h"

#include <gtest/gtest.h>
#include <uv.h>

namespace orchardine {

using Clock = MainThreadMonitor::Clock;

TEST(MainThreadMonitor, WarnsFromFiftyOneMilliseconds) {
  const auto start = Clock::now();
  MainThreadMonitor::tick(start);
  testing::internal::CaptureStderr();
  MainThreadMonitor::tick(start + std::chrono::milliseconds(50));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  MainThreadMonitor::tick(start + std::chrono::milliseconds(101) + std::chrono::microseconds(999));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("] [WARN] Main thread potentially blocked for 51ms\n"), std::string::npos) << out;
}

TEST(MainThreadMonitor, StartsOnceOnTheDefaultLoopOnlyAndKeepsNoLoopAlive) {
  uv_loop_t other;
  uv_loop_init(&other);
  MainThreadMonitor::start(&other);
  EXPECT_FALSE(MainThreadMonitor::isRunning());
  EXPECT_EQ(uv_loop_close(&other), 0);

  MainThreadMonitor::start(uv_default_loop());
  MainThreadMonitor::start(uv_default_loop());
  EXPECT_TRUE(MainThreadMonitor::isRunning());
  int timers = 0;
  uv_walk(uv_default_loop(), [](uv_handle_t* handle, void* count) {
    if (handle->type == UV_TIMER) ++*static_cast<int*>(count);
  }, &timers);
  EXPECT_EQ(timers, 1);
  // With only the monitor's timer the loop has nothing keeping it alive.
  EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_DEFAULT), 0);
}

}  // namespace orchardine
