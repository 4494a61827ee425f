#include "Logger.h"

#include <ctime>
#include <vector>

namespace {
constexpr std::uint64_t kLinesBeforeTrim = 100;
constexpr std::size_t kLinesKept = 250;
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
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logFile.is_open()) return;
  logFile << line << '\n';
  logFile.flush();
  if (lineCounter.fetch_add(1) + 1 >= kLinesBeforeTrim) rotateLogFile();
}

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
