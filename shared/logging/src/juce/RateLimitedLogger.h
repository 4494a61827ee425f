#pragma once
// A front for a message that may repeat quickly: the first call is logged
// with " (1)" appended, later calls only count until more than the minimum
// interval has passed, and the call that then arrives is logged with the
// number of calls since the previous line.
//
// Threads: takes no lock; use one instance from one thread at a time.
#include <juce_core/juce_core.h>

#include "LogLevel.h"
#include "RateLimit.h"

namespace mixloom {

class RateLimitedLogger {
 public:
  explicit RateLimitedLogger(double minimumIntervalSeconds);
  void writeToLog(LogLevel level, const juce::String& text);

 private:
  RateLimit limit;
};

}  // namespace mixloom
