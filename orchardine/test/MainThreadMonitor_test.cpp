/*
 * Feeds the stall monitor made-up time points and reads its answer from captured stderr, so
 * nothing sleeps. The last tick is static state shared by the tests, so each one first ticks at
 * its own start.
 */
#include "MainThreadMonitor.h"

#include <gtest/gtest.h>

namespace orchardine {

using Clock = MainThreadMonitor::Clock;

TEST(MainThreadMonitor, WarnsFromFiftyOneMilliseconds) {
  const auto start = Clock::now();
  MainThreadMonitor::tick(start);
  testing::internal::CaptureStderr();
  MainThreadMonitor::tick(start + std::chrono::milliseconds(50));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The gap from the tick at 50 ms is 51.999 ms and prints as 51: the fraction is cut, not
  // rounded.
  MainThreadMonitor::tick(start + std::chrono::milliseconds(101) + std::chrono::microseconds(999));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("] [WARN] Main thread potentially blocked for 51ms\n"), std::string::npos) << out;
}

TEST(MainThreadMonitor, MeasuresTheFirstTickFromTheTimersStart) {
  const auto start = Clock::now();
  MainThreadMonitor::tick(start);
  // The timer starts long after the last tick: no stall is claimed for that.
  MainThreadMonitor::begin(start + std::chrono::seconds(5));
  testing::internal::CaptureStderr();
  MainThreadMonitor::tick(start + std::chrono::seconds(5) + MainThreadMonitor::kTickPeriod);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace orchardine
