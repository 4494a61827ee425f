/*
 * Holds plain constants that the log sources join with values at run time, which is why several
 * begin or end with blanks, colons or brackets.
 */
#pragma once
// Every text the log facility writes of its own, in one place.

namespace mixloom::logging::texts {

// The index is the LogLevel number, so the order must follow that enum; the padded names keep the
// columns after the level aligned.
inline constexpr const char* levelNames[] = {"AUDIO", "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
inline constexpr const char* unknownLevelName = "     ";

inline constexpr const char* mainThreadColumn = "main";
inline constexpr const char* writerThreadName = "CorvaneLogger";
inline constexpr const char* timestampFormat = "%Y-%m-%d %H:%M:%S";

inline constexpr const char* processIdPrefix = "processId: ";
inline constexpr const char* threadIdPrefix = ", threadId: ";
inline constexpr const char* removedPreviousLogFile = "removed previous log file: ";

inline constexpr const char* errorOpeningLogFile = "Error opening log file ";
inline constexpr const char* occurrencesSuffix = " occurrences)";

inline constexpr const char* corvaneCheckCaller = "mixloom::corvaneCheck";
inline constexpr const char* rateLimitedLoggerCaller = "mixloom::RateLimitedLogger::writeToLog";

}  // namespace mixloom::logging::texts
