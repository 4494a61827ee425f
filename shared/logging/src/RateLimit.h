#pragma once
// The counting behind every "at most once per interval" report of the log
// facility: events are counted, and one report per interval carries the number
// of events since the previous one. Times are milliseconds since the epoch.
//
// Threads: none of its own; the owner serialises access.
#include <cstdint>
#include <optional>

namespace mixloom {

struct RateLimit {
  double minimumIntervalSeconds;
  int count = 0;
  std::int64_t lastReportMs = 0;

  // When strictly more than the interval has passed since the last report and
  // at least one event is counted: makes nowMs the last report and hands over
  // the count, which starts again at 0. Otherwise nothing changes.
  std::optional<int> takeDueCount(std::int64_t nowMs);
};

}  // namespace mixloom
