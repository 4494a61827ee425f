#include "Logger.h"

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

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

// The writer thread and its queue. Made on the first file line and stopped
// at exit, after it has written everything queued.
class LineWriter {
 public:
  static LineWriter& instance() {
    static LineWriter* writer = new LineWriter();  // outlives exit: stop() ends its thread
    return *writer;
  }

  // False when the line must be written by the caller (no writer thread).
  bool push(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_ && !start(lock)) return false;
    space_.wait(lock, [this] { return queue_.size() < kQueuedLinesLimit || !running_; });
    if (!running_) return false;
    queue_.push_back(line);
    ++queued_;
    work_.notify_one();
    return true;
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = queued_;
    written_.wait(lock, [&] { return done_ >= target || !running_; });
  }

  // At exit: writes what is queued, then lets later lines go straight to the
  // file. The thread that exits may be any thread but the writer.
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    work_.notify_one();
    lock.unlock();
    thread_.join();
    lock.lock();
    running_ = false;
    space_.notify_all();
    written_.notify_all();
  }

 private:
  LineWriter() = default;

  bool start(std::unique_lock<std::mutex>&) {
    if (stopping_ || failed_) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process near its limits): write in place.
      failed_ = true;
      return false;
    }
    running_ = true;
    std::atexit([] { LineWriter::instance().stop(); });
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(queue_);
      space_.notify_all();
      lock.unlock();
      {
        std::lock_guard<std::mutex> file(Logger::logMutex);
        appendLines(batch);
      }
      lock.lock();
      done_ += batch.size();
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, space_, written_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};
}  // namespace

std::atomic<bool> Logger::enableConsoleLogging{false};
std::atomic<bool> Logger::enableFileLogging{false};
std::string Logger::logFilePath = "log.txt";
std::ofstream Logger::logFile;
std::mutex Logger::logMutex;
std::atomic<std::uint64_t> Logger::lineCounter{0};

std::string Logger::linePrefix(const char* opening) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string prefix(opening);
  prefix.append(stamp, length);
  prefix += "] ";
  return prefix;
}

void Logger::writeToLog(const std::string& line, bool /*isError*/) {
  if (!enableFileLogging) return;
  if (LineWriter::instance().push(line)) return;
  std::lock_guard<std::mutex> lock(logMutex);
  appendLines({line});
}

void Logger::flush() { LineWriter::instance().flush(); }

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
      std::cerr << Colors::RED << "[ERROR] Failed to open log file: " << logFilePath << Colors::RESET << std::endl;
    }
    lineCounter.store(0);
  } else if (logFile.is_open()) {
    logFile.flush();
    logFile.close();
  }
}
