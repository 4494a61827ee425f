/*
 * Checks that only warnings and errors reach stderr, and that their lines carry a UTC time.
 * Unknown levels such as 7 and -1 are dropped like the low ones.
 */
#include "StderrLogger.h"

#include <gtest/gtest.h>

#include <regex>

namespace orchardine {

TEST(StderrLogger, PrintsWarnAndErrorWithUtcTimestampAndDropsTheRest) {
  struct Case {
    int level;
    const char* name;
  };
  const Case cases[] = {{StderrLogger::DEBUG, nullptr}, {StderrLogger::INFO, nullptr}, {StderrLogger::WARN, "WARN"},
                        {StderrLogger::ERROR, "ERROR"}, {7, nullptr},                   {-1, nullptr}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    StderrLogger::log(c.level, "a message");
    const std::string out = testing::internal::GetCapturedStderr();
    if (c.name == nullptr) {
      EXPECT_EQ(out, "") << c.level;
      continue;
    }
    // regex_match must cover the whole output, so a second line or a missing line end would fail.
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + std::string(c.name) +
                          R"(\] a message\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
  }
}

TEST(StderrLogger, TimestampIsUtc) {
  // A zone hours away from UTC makes local time show a different hour; tzset puts the change into
  // effect.
  setenv("TZ", "America/New_York", 1);
  tzset();
  testing::internal::CaptureStderr();
  const std::time_t before = std::time(nullptr);
  StderrLogger::warn("x");
  const std::string out = testing::internal::GetCapturedStderr();
  std::tm utc{};
  gmtime_r(&before, &utc);
  char hour[8];
  // The space and colon tie the match to the hour field.
  std::strftime(hour, sizeof hour, " %H:", &utc);
  EXPECT_NE(out.find(hour), std::string::npos) << out;
  unsetenv("TZ");
  tzset();
}

}  // namespace orchardine
