#pragma once
// The addon layer's rolling log of Quillon and Lentamo, the global `Logger`
// of their format "[time] [thread] [caller] message": the newest lines in
// memory, optionally echoed to standard output, and a file rewritten after
// every line so that it always holds exactly those lines. Plain C++, without
// JUCE.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

enum LogLevel : int32_t { VERBOSE = 0, INFO = 1, WARNING = 2, FATAL = 3 };

class Logger {
 public:
  Logger() = default;

  // Any thread. May be called again; the kept lines stay.
  void Initialize(const std::string& path, LogLevel level, uint64_t maxLines, bool toConsole, bool toFile);
  // Any thread. Nothing is written before Initialize.
  void Log(LogLevel level, const std::string& caller, const std::string& message);
  void WriteToFile();
  void SetLogLevel(LogLevel level);
  // The newest kept lines, at most 50, oldest first, each ended by "\n".
  std::string getLastLogLines();
  // fileName inside the log file's folder while file output is on, the empty
  // text otherwise: where the addon's other diagnostic files belong, never
  // the working directory.
  std::string pathInLogFolder(const std::string& fileName);

  static std::string GetCurrentTimestamp();
  // The process-wide logger of an addon with no per-service contexts.
  static Logger& getInstance();

 private:
  void writeLocked();

  std::deque<std::string> lines;
  std::mutex mutex;
  std::string main_thread_label;
  LogLevel level = INFO;
  uint64_t max_lines = 250;
  std::string path;
  bool initialized = false;
  bool to_console = false;
  bool to_file = true;
};

// "A::B::run" out of a compiler signature naming A::B::run(...); any other
// text comes back unchanged. Any thread, any length of signature.
std::string ExtractClassNameAndMethodName(const std::string& text);
