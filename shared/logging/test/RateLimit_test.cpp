#include "RateLimit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using mixloom::RateLimit;

struct Step {
  std::int64_t nowMs;
  int newEvents;
  std::optional<int> due;
};

TEST(RateLimit, OneReportPerIntervalCarriesTheEventsSinceThePreviousOne) {
  // Interval 1 s; the clock starts far from the epoch, as a real one does.
  const std::int64_t t0 = 1'700'000'000'000;
  const std::vector<Step> steps = {
      {t0, 1, 1},                // the first event is reported at once
      {t0 + 100, 1, std::nullopt},
      {t0 + 999, 1, std::nullopt},
      {t0 + 1000, 1, std::nullopt},  // exactly the interval is not more than it
      {t0 + 1001, 1, 4},
      {t0 + 5000, 0, std::nullopt},  // nothing counted, nothing reported
      {t0 + 5001, 1, 1},
  };
  RateLimit limit{1.0};
  for (const auto& step : steps) {
    limit.count += step.newEvents;
    EXPECT_EQ(limit.takeDueCount(step.nowMs), step.due) << "at +" << step.nowMs - t0 << " ms";
  }
}

TEST(RateLimit, AReportResetsTheCountAndAWithheldOneKeepsIt) {
  RateLimit limit{15.0};
  limit.count = 3;
  EXPECT_EQ(limit.takeDueCount(20'000), 3);
  EXPECT_EQ(limit.count, 0);
  EXPECT_EQ(limit.lastReportMs, 20'000);
  limit.count = 2;
  EXPECT_EQ(limit.takeDueCount(30'000), std::nullopt);
  EXPECT_EQ(limit.count, 2);
  EXPECT_EQ(limit.lastReportMs, 20'000);
}

}  // namespace
