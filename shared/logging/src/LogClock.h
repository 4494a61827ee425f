#pragma once
// The time columns of every log format: local or UTC calendar time as
// "%Y-%m-%d %H:%M:%S", optionally with the milliseconds of the current second
// as ".mmm".
//
// Threads: any; reentrant (localtime_r / gmtime_r).
#include <string>

namespace mixloom::logging {

enum class LogClockZone { local, utc };

// 19 characters: "%Y-%m-%d %H:%M:%S" of the current time.
std::string currentTimestamp(LogClockZone zone = LogClockZone::local);
// 23 characters: the same followed by "." and three digits of milliseconds.
std::string currentTimestampWithMillis(LogClockZone zone);

}  // namespace mixloom::logging
