/*
 * Turns each message into one line, queues it under the mutex and carries the queue to the log
 * file in write passes. The background writer runs passes that may trim; a message at WARN or
 * above runs one without trimming in its own thread. Pending lines await the next pass, kept lines
 * are the tail from which the file is rewritten. The mutex is not recursive, so code that holds it
 * must not log or start a pass.
 */
#include "Logger.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <locale>
#include <sstream>
#include <type_traits>

#include "LogClock.h"
#include "LogConsole.h"
#include "LogStatement.h"
#include "LogTexts.h"
#include "RateLimit.h"

namespace mixloom {

namespace {

// libstdc++'s std::thread::id wraps pthread_self(), so this number is the
// standard-library id; printing it as a pointer matches what the same line
// shows on the platforms where the handle is a pointer.
static_assert(std::is_same_v<pthread_t, unsigned long>, "thread handles are expected to be numbers here");

// The classic locale keeps a global locale with digit grouping from putting separators into the
// number; 255 gives "0xff".
juce::String threadIdText(unsigned long thread) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << "0x" << std::hex << thread;
  return text.str();
}

constexpr std::chrono::milliseconds writerPeriod{250};
constexpr int fileBufferBytes = 16384;
// Lets the kept lines run this far past N, so that a rewrite comes about once per hundred lines
// instead of with every new one.
constexpr std::size_t rewriteSlack = 100;
constexpr double fileFailureReportIntervalSeconds = 15.0;

}  // namespace

const Logger::Instance Logger::logger;

Logger* Logger::Instance::operator->() const { return &**this; }

Logger& Logger::Instance::operator*() const {
  // Built on first use: a thread started by a static constructor would run
  // before the rest of the program's statics exist.
  static Logger instance;
  return instance;
}

Logger::Logger()
    : writer([this](const logging::BackgroundWriter::Batch&) { WriteToFile(true); },
             {logging::texts::writerThreadName, writerPeriod}) {
  writer.start();
}

Logger::~Logger() {
  // Stopped first, so that no timed pass runs during destruction; the pass that follows writes
  // what is still queued.
  writer.stop();
  WriteToFile(true);
}

void Logger::stopThread(int /*timeoutMs*/) { writer.stop(); }

void Logger::startThread() { writer.start(); }

void Logger::Initialize(const std::string& path, LogLevel level, std::size_t linesKeptCount, bool console,
                        bool file) {
  bool deletedPrevious = false;
  juce::String filePath;
  {
    std::lock_guard<std::mutex> lock(mutex);
    logFile = path.empty() ? juce::File()
                           : juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
    if (!path.empty() && logFile.exists() && !logFile.isDirectory()) deletedPrevious = logFile.deleteFile();
    filePath = logFile.getFullPathName();
    threshold = level;
    // The rewrite drops lines while N remain; with N = 0 it would run past an
    // empty queue.
    linesKept = linesKeptCount < 1 ? 1 : linesKeptCount;
    consoleOutput = console;
    fileOutput = file;
    mainThread = static_cast<unsigned long>(pthread_self());
    initialised = true;
  }
  // Logged after the lock is released, since Logs takes the same mutex, and after initialised is
  // set, since Logs would otherwise drop the line.
  MIXLOOM_LOG(LogLevel::INFO, logging::texts::processIdPrefix + juce::String(static_cast<int>(getpid())) +
                                  logging::texts::threadIdPrefix + threadIdText(mainThread));
  if (deletedPrevious) {
    MIXLOOM_LOG(LogLevel::INFO, logging::texts::removedPreviousLogFile + filePath);
  }
}

void Logger::Logs(LogLevel level, const std::string& caller, const juce::String& text) {
  if (!initialised || !ShouldLogForLevel(level)) return;
  const std::string line = formatLogMessage(level, caller, text).toStdString();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (consoleOutput) logging::writeConsoleLine(logging::ConsoleStream::output, line);
    pendingLines.push_back(line);
  }
  // The pass locks the mutex itself, hence the closed block above. With trim false the logging
  // thread never pays for a rewrite; an overdue one waits for the writer's next pass.
  if (static_cast<int>(level) >= static_cast<int>(LogLevel::WARN)) WriteToFile(false);
}

bool Logger::ShouldLogForLevel(LogLevel level) const noexcept {
  return static_cast<int>(level) >= static_cast<int>(threshold.load(std::memory_order_relaxed));
}

void Logger::SetLogLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex);
  threshold = level;
}

juce::String Logger::formatLogMessage(LogLevel level, const std::string& caller, const juce::String& text) const {
  const auto self = static_cast<unsigned long>(pthread_self());
  const juce::String thread = self == mainThread.load() ? juce::String(logging::texts::mainThreadColumn) : threadIdText(self);
  return "[" + GetCurrentTimestamp() + "] [" + logLevelName(level) + "] [" + thread + "] [" +
         juce::String::fromUTF8(caller.data(), static_cast<int>(caller.size())) + "] " + text;
}

void Logger::WriteToFile(bool trim) {
  std::lock_guard<std::mutex> lock(mutex);
  // Asked even when nothing is queued, so that failures counted during the interval are still
  // reported once it has passed.
  reportFileOpeningFailures();
  if (!fileOutput || logFile == juce::File()) {
    // Without a file the queue is emptied here, or it would grow for as long as the process logs.
    pendingLines.clear();
    return;
  }
  if (pendingLines.empty()) return;

  keptLines.insert(keptLines.end(), pendingLines.begin(), pendingLines.end());
  // With N = 250 the rewrite waits for 350 kept lines and leaves 249, so the next one is due after
  // 101 more.
  const bool rewrite = trim && keptLines.size() >= linesKept + rewriteSlack;
  if (rewrite) {
    // Leaves N - 1 lines, not N: the file then has room for one more line
    // before the next N + 100 are counted.
    while (keptLines.size() >= linesKept) keptLines.pop_front();
  }

  logFile.getParentDirectory().createDirectory();
  // Opens an existing file positioned at its end, so a pass that skips the rewind and truncation
  // below appends.
  juce::FileOutputStream stream(logFile, fileBufferBytes);
  if (stream.failedToOpen()) {
    rateLimiterForFileFailures().count += 1;
    reportFileOpeningFailures();
    pendingLines.clear();
    return;
  }

  const auto& lines = rewrite ? keptLines : pendingLines;
  if (rewrite) {
    stream.setPosition(0);
    stream.truncate();
  }
  for (const auto& line : lines) {
    stream.write(line.data(), line.size());
    stream.writeByte('\n');
  }
  pendingLines.clear();
}

RateLimit& Logger::rateLimiterForFileFailures() {
  static RateLimit rateLimiter{fileFailureReportIntervalSeconds};
  return rateLimiter;
}

// The caller must hold the mutex, which guards the limiter and logFile. The line goes straight to
// standard error because Logs would lock the mutex again. The first failure is reported at once
// with a count of 1; later ones add up until more than 15 seconds have passed.
void Logger::reportFileOpeningFailures() {
  auto& limit = rateLimiterForFileFailures();
  const auto due = limit.takeDueCount(juce::Time::currentTimeMillis());
  if (!due) return;
  const juce::String text = logging::texts::errorOpeningLogFile + juce::String("\"") + logFile.getFullPathName() + "\" (" +
                            juce::String(*due) + logging::texts::occurrencesSuffix;
  logging::writeConsoleLine(logging::ConsoleStream::error, formatLogMessage(LogLevel::ERROR, std::string(), text).toStdString());
}

juce::String Logger::getThreadId() { return threadIdText(static_cast<unsigned long>(pthread_self())); }

juce::String Logger::GetCurrentTimestamp() { return juce::String(logging::currentTimestamp()); }

}  // namespace mixloom
