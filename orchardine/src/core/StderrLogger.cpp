/*
 * Formats WARN and ERROR messages as "[time] [WARN] message" and hands each to the console writer
 * in one call; other levels return before the time is read.
 */
#include "StderrLogger.h"

#include "LogClock.h"
#include "LogConsole.h"

namespace orchardine {

void StderrLogger::log(int level, const std::string& message) {
  const char* name = level == WARN ? "WARN" : level == ERROR ? "ERROR" : nullptr;
  if (name == nullptr) return;
  mixloom::logging::writeConsoleLine(
      mixloom::logging::ConsoleStream::error,
      "[" + mixloom::logging::currentTimestampWithMillis(mixloom::logging::LogClockZone::utc) + "] [" + name + "] " +
          message);
}

}  // namespace orchardine
