/*
 * Keeps the newest log lines in a deque and rewrites the log file from it. Log builds a line,
 * drops an old one if the deque is full and echoes the new one under the mutex, then lets go of it
 * before WriteToFile takes it again. Settings and lines share that one mutex, and writeLocked
 * expects its caller to hold it.
 */
#include "AddonFileLogger.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ExtractClassNameAndMethodName.h"
#include "LogClock.h"
#include "LogConsole.h"

namespace {

std::string threadLabel() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

}  // namespace

// The calling thread becomes the one labelled "main" in later lines; a repeated call from another
// thread moves the label there.
void Logger::Initialize(const std::string& newPath, LogLevel newLevel, uint64_t maxLines, bool toConsole,
                        bool toFile) {
  std::lock_guard<std::mutex> hold(mutex);
  path = newPath;
  level = newLevel;
  max_lines = maxLines;
  to_console = toConsole;
  to_file = toFile;
  initialized = true;
  main_thread_label = threadLabel();
}

void Logger::Log(LogLevel messageLevel, const std::string& caller, const std::string& message) {
  bool writeFile = false;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // With the level at WARNING (2), an INFO message (1) is dropped and a FATAL one (3) passes.
    if (!initialized || messageLevel < level) return;
    std::string thread = threadLabel();
    if (thread == main_thread_label) thread = "main";
    std::string line = "[" + GetCurrentTimestamp() + "] [" + thread + "] [" + caller + "] " + message;
    // One old line per new one: lowering the count later never drops a batch.
    if (!lines.empty() && lines.size() >= max_lines) lines.pop_front();
    // With a maximum of 250 and 250 lines held, one has just gone and this one brings the count
    // back to 250.
    lines.push_back(std::move(line));
    if (to_console) mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, lines.back());
    // Copied under the lock for use after it. WriteToFile locks the mutex itself, and a std::mutex
    // must not be locked twice by one thread.
    writeFile = to_file;
  }
  if (writeFile) WriteToFile();
}

void Logger::WriteToFile() {
  std::lock_guard<std::mutex> hold(mutex);
  writeLocked();
}

void Logger::writeLocked() {
  // Truncating drops lines that have left the deque since the last write.
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error, "Error opening log file.");
    return;
  }
  for (const std::string& line : lines) file << line << '\n';
  file.flush();
}

void Logger::SetLogLevel(LogLevel newLevel) {
  std::lock_guard<std::mutex> hold(mutex);
  level = newLevel;
}

std::string Logger::getLastLogLines() {
  std::lock_guard<std::mutex> hold(mutex);
  constexpr size_t kWindow = 50;
  std::string text;
  const size_t first = lines.size() > kWindow ? lines.size() - kWindow : 0;
  for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

std::string Logger::pathInLogFolder(const std::string& fileName) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!initialized || !to_file || path.empty()) return std::string();
  std::error_code failure;
  // A relative log path is resolved against the current working directory; the error_code form
  // reports failure without throwing.
  const std::filesystem::path absolute = std::filesystem::absolute(path, failure);
  if (failure) return std::string();
  return (absolute.parent_path() / fileName).string();
}

std::string Logger::GetCurrentTimestamp() { return mixloom::logging::currentTimestamp(); }

Logger& Logger::getInstance() {
  // Built on the first call; the language makes that initialization thread-safe.
  static Logger instance;
  return instance;
}

// The same cut as the plug-in host's log lines, made without the recursion of
// a regular-expression search, which overflows a small thread stack on a long
// signature.
std::string ExtractClassNameAndMethodName(const std::string& text) {
  return mixloom::ExtractClassNameAndMethodName(text);
}
