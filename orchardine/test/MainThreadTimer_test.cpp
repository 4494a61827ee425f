/*
 * Checks that the timer ignores a loop other than the default one, starts once however often it is
 * asked, and lets the loop finish.
 */
#include "MainThreadTimer.h"

#include <gtest/gtest.h>
#include <uv.h>

namespace orchardine {

TEST(MainThreadTimer, StartsOnceOnTheDefaultLoopOnlyAndKeepsNoLoopAlive) {
  uv_loop_t other;
  uv_loop_init(&other);
  MainThreadTimer::start(&other);
  EXPECT_FALSE(MainThreadTimer::isRunning());
  // Closing fails with UV_EBUSY while a handle is open, so 0 shows nothing was added here.
  EXPECT_EQ(uv_loop_close(&other), 0);

  MainThreadTimer::start(uv_default_loop());
  MainThreadTimer::start(uv_default_loop());
  EXPECT_TRUE(MainThreadTimer::isRunning());
  int timers = 0;
  uv_walk(uv_default_loop(), [](uv_handle_t* handle, void* count) {
    if (handle->type == UV_TIMER) ++*static_cast<int*>(count);
  }, &timers);
  EXPECT_EQ(timers, 1);
  // With only the monitor's timer the loop has nothing keeping it alive.
  EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_DEFAULT), 0);
}

}  // namespace orchardine
