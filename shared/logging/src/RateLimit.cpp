/*
 * Tests and resets one count; lastReportMs starts at 0, so with epoch times the first event is due
 * at once.
 */
#include "RateLimit.h"

namespace mixloom {

std::optional<int> RateLimit::takeDueCount(std::int64_t nowMs) {
  const double secondsSinceReport = static_cast<double>(nowMs - lastReportMs) / 1000.0;
  if (secondsSinceReport <= minimumIntervalSeconds || count < 1) return std::nullopt;
  lastReportMs = nowMs;
  const int due = count;
  count = 0;
  return due;
}

}  // namespace mixloom
