/*
 * Formats system clock time through strftime, which needs a broken-down calendar time in the zone
 * asked for. Both public functions share format; the milliseconds are added afterwards as text.
 */
#include "LogClock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "LogTexts.h"

namespace mixloom::logging {

namespace {

std::string format(std::time_t seconds, LogClockZone zone) {
  std::tm calendar{};
  if (zone == LogClockZone::utc) {
    gmtime_r(&seconds, &calendar);
  } else {
    localtime_r(&seconds, &calendar);
  }
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, texts::timestampFormat, &calendar);
  return std::string(text, length);
}

}  // namespace

std::string currentTimestamp(LogClockZone zone) {
  return format(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), zone);
}

std::string currentTimestampWithMillis(LogClockZone zone) {
  // Read once, so that the second and its fraction belong to the same instant; a count of
  // 1700000000042 ms gives ".042" after the second 1700000000.
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return format(std::chrono::system_clock::to_time_t(now), zone) + fraction;
}

}  // namespace mixloom::logging
