#include "Logger.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <vector>

#include "BackgroundWriter.h"
#include "LogClock.h"
#include "LogConsole.h"

namespace {
constexpr std::uint64_t kLinesBeforeTrim = 100;
constexpr std::size_t kLinesKept = 250;
// Enough for every line of a long analysis's burst; a caller that finds it
// full waits for the writer rather than dropping its line.
constexpr std::size_t kQueuedLinesLimit = 4096;

// Appends lines in order, then trims once: the file then holds exactly what
// trimming after each line would have left in it (its last 250 lines, once
// the count has reached 100), for one read and rewrite per batch instead of
// one per line. Called with Logger::logMutex held.
void appendLines(const std::deque<std::string>& lines) {
  if (!Logger::logFile.is_open()) return;
  for (const std::string& line : lines) Logger::logFile << line << '\n';
  Logger::logFile.flush();
  if (Logger::lineCounter.fetch_add(lines.size()) + lines.size() >= kLinesBeforeTrim) Logger::rotateLogFile();
}

// The writer thread and its queue. Started on the first file line and closed
// at exit, after it has written everything queued; later lines are written by
// their callers.
mixloom::logging::BackgroundWriter& lineWriter() {
  // Outlives exit: the exit handler closes it, and a line logged after that
  // must still find it.
  static auto* writer = [] {
    auto* made = new mixloom::logging::BackgroundWriter(
        [](const std::deque<std::string>& batch) {
          std::lock_guard<std::mutex> file(Logger::logMutex);
          appendLines(batch);
        },
        {"PulsewrightLog", std::chrono::milliseconds(0), kQueuedLinesLimit});
    std::atexit([] { lineWriter().close(); });
    return made;
  }();
  return *writer;
}
}  // namespace

std::atomic<bool> Logger::enableConsoleLogging{false};
std::atomic<bool> Logger::enableFileLogging{false};
std::string Logger::logFilePath = "log.txt";
std::ofstream Logger::logFile;
std::mutex Logger::logMutex;
std::atomic<std::uint64_t> Logger::lineCounter{0};

std::string Logger::linePrefix(const char* opening) {
  return opening + mixloom::logging::currentTimestamp() + "] ";
}

void Logger::writeToLog(const std::string& line, bool /*isError*/) {
  if (!enableFileLogging) return;
  if (lineWriter().push(line)) return;
  std::lock_guard<std::mutex> lock(logMutex);
  appendLines({line});
}

void Logger::flush() { lineWriter().flush(); }

void Logger::rotateLogFile() {
  if (!enableFileLogging || !logFile.is_open()) return;

  std::vector<std::string> lines;
  {
    std::ifstream in(logFilePath);
    // A file that can't be read back is left as it is, still open for
    // appending: rewriting it from nothing would throw its lines away.
    if (!in.is_open()) return;
    std::string text;
    while (std::getline(in, text)) lines.push_back(std::move(text));
    if (in.bad()) return;
  }

  const std::size_t first = lines.size() >= kLinesKept ? lines.size() - kLinesKept : 0;
  logFile.close();
  logFile.clear();
  logFile.open(logFilePath, std::ios::out | std::ios::trunc);
  if (logFile.is_open()) {
    for (std::size_t i = first; i < lines.size(); ++i) logFile << lines[i] << '\n';
    logFile.flush();
  }
  lineCounter.store(lines.size() - first);
}

void Logger::setFileLogging(bool enable) {
  // Lines logged before the switch belong to the file as it was.
  flush();
  std::lock_guard<std::mutex> lock(logMutex);
  enableFileLogging = enable;
  if (enable) {
    if (logFile.is_open()) return;
    logFile.clear();
    logFile.open(logFilePath, std::ios::out | std::ios::app);
    if (!logFile.is_open()) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error,
                                         std::string(Colors::RED) + "[ERROR] Failed to open log file: " + logFilePath +
                                             Colors::RESET);
    }
    lineCounter.store(0);
  } else if (logFile.is_open()) {
    logFile.flush();
    logFile.close();
  }
}
