#include "StderrLogger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orchardine {

namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%s.%03d] ", date, static_cast<int>(millis));
  return stamp;
}

}  // namespace

void StderrLogger::log(int level, const std::string& message) {
  const char* name = level == WARN ? "WARN" : level == ERROR ? "ERROR" : nullptr;
  if (name == nullptr) return;
  std::fprintf(stderr, "%s[%s] %s\n", timestamp().c_str(), name, message.c_str());
}

}  // namespace orchardine
