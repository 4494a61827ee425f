/*
 * Guards one output stream with a mutex and flushes after each write. Streaming with << depends on
 * enabled, which the constructor alone sets; openOnce and writeLine go by whether the stream is
 * open.
 */
#include "TextFileLog.h"

namespace mixloom::logging {

namespace {

std::ios::openmode openModeOf(TextFileLog::Mode mode) {
  return mode == TextFileLog::Mode::truncate ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app;
}

}  // namespace

TextFileLog::TextFileLog(const std::string& path, bool enable, Mode mode) {
  if (!path.empty()) stream.open(path, openModeOf(mode));
  enabled = enable && stream.is_open();
}

TextFileLog& TextFileLog::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  if (enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    stream << manipulator;
    stream.flush();
  }
  return *this;
}

// The first file wins: once one is open, a call with another path leaves it in place and still
// returns true.
bool TextFileLog::openOnce(const std::string& path, Mode mode) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!stream.is_open() && !path.empty()) stream.open(path, openModeOf(mode));
  return stream.is_open();
}

void TextFileLog::writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!stream.is_open()) return;
  stream << line << '\n';
  stream.flush();
}

bool TextFileLog::isOpen() {
  std::lock_guard<std::mutex> lock(mutex);
  return stream.is_open();
}

}  // namespace mixloom::logging
