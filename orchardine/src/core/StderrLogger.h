#pragma once
// The addon's only log, written through the shared log core: WARN and ERROR
// lines with a UTC timestamp on standard error, everything below dropped. Any
// thread; one write per line, so lines from several threads never interleave
// within a line.
#include <string>

namespace orchardine {

class StderrLogger {
 public:
  enum Level { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

  static void log(int level, const std::string& message);
  static void warn(const std::string& message) { log(WARN, message); }
  static void error(const std::string& message) { log(ERROR, message); }
};

}  // namespace orchardine
