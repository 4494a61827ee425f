/*
 * Counts each call before asking the limit, so the number in a line includes the call that
 * triggers it.
 */
#include "RateLimitedLogger.h"

#include "LogTexts.h"
#include "Logger.h"

namespace mixloom {

RateLimitedLogger::RateLimitedLogger(double minimumIntervalSeconds) : limit{minimumIntervalSeconds} {}

void RateLimitedLogger::writeToLog(LogLevel level, const juce::String& text) {
  limit.count += 1;
  // Taken before the level is tested, so a due count below the threshold is used up without a
  // line.
  const auto due = limit.takeDueCount(juce::Time::currentTimeMillis());
  if (due && Logger::logger->ShouldLogForLevel(level)) {
    Logger::logger->Logs(level, logging::texts::rateLimitedLoggerCaller, text + " (" + juce::String(*due) + ")");
  }
}

}  // namespace mixloom
