#pragma once
// The process-wide file logger of the effects addon and the plug-in host
// program.
//
// Each message becomes one line "[time] [LEVEL] [thread] [caller] text" that
// is queued and appended to the log file by the logger's own writer thread
// (the shared BackgroundWriter at a 250 ms pace); WARN and above are written by the logging thread before
// Logs returns. The file is deleted by Initialize and rewritten with its newest
// N - 1 lines once N + 100 lines have been handed to write passes since the
// last rewrite.
//
// Reach the one instance through `Logger::logger` (`Logger::logger->Logs(...)`);
// it is built, and its writer thread started, on first use, and destroyed at
// process exit after a last write pass. Log through MIXLOOM_LOG (LogStatement.h)
// so that nothing is built below the threshold.
//
// Threads: every member may be called from any thread.
#include <juce_core/juce_core.h>

#if JUCE_MAJOR_VERSION < 7
#error "The log facility needs JUCE 7 or later (Debian's juce-modules-source)"
#endif

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "BackgroundWriter.h"
#include "LogLevel.h"

namespace mixloom {

struct RateLimit;

class Logger {
 public:
  class Instance {
   public:
    constexpr Instance() = default;
    Logger* operator->() const;
    Logger& operator*() const;
  };
  static const Instance logger;

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The writer thread: stopThread waits for its pass under way (the timeout
  // is kept for callers' sake; a pass never blocks for long), startThread runs
  // it again.
  void stopThread(int timeoutMs);
  void startThread();

  // path: UTF-8, absolute (a relative one counts from the working directory),
  // empty for no file. linesKept: N, at least 1 (0 is taken as 1). Deletes a
  // file (not a folder) at path, keeps every queued line, and makes the calling
  // thread the "main" thread.
  void Initialize(const std::string& path, LogLevel level, std::size_t linesKept, bool consoleOutput,
                  bool fileOutput);
  // Drops the message before Initialize and below the threshold.
  void Logs(LogLevel level, const std::string& caller, const juce::String& text);
  bool ShouldLogForLevel(LogLevel level) const noexcept;
  void SetLogLevel(LogLevel level);
  juce::String formatLogMessage(LogLevel level, const std::string& caller, const juce::String& text) const;
  // One write pass; trim allows the rewrite of the file.
  void WriteToFile(bool trim);

  // The calling thread's id as hexadecimal with the 0x prefix.
  static juce::String getThreadId();
  // Local time, "%Y-%m-%d %H:%M:%S".
  static juce::String GetCurrentTimestamp();

 private:
  Logger();
  // Failed file openings, shared by every write pass and guarded by `mutex`.
  static RateLimit& rateLimiterForFileFailures();
  void reportFileOpeningFailures();

  std::deque<std::string> keptLines;
  std::deque<std::string> pendingLines;
  std::mutex mutex;
  // The thread that called Initialize; compared by number so that formatting
  // outside the lock never reads a text that Initialize is replacing. 0 (no
  // thread has that id) until then.
  std::atomic<unsigned long> mainThread{0};
  std::atomic<LogLevel> threshold{LogLevel::INFO};
  std::size_t linesKept = 250;
  juce::File logFile;
  std::atomic<bool> initialised{false};
  std::atomic<bool> consoleOutput{false};
  std::atomic<bool> fileOutput{true};
  // Last: started when everything it writes exists, stopped first.
  logging::BackgroundWriter writer;
};

}  // namespace mixloom
