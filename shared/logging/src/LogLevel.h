#pragma once
// Severity of a log line. The numbers are fixed: the host passes them to
// initializeLog and the plug-in host program takes them from its command line.

namespace mixloom {

enum class LogLevel : int {
  AUDIO = 0,  // the per-block audio calls; most verbose
  TRACE = 1,
  DEBUG = 2,
  INFO = 3,
  WARN = 4,
  ERROR = 5,
  FATAL = 6,
};

// The level's name as it stands in a line: always exactly five characters,
// five blanks for a number outside 0 to 6 (negative numbers included).
const char* logLevelName(LogLevel level) noexcept;

}  // namespace mixloom
