#pragma once
// Sends the Logger's file lines to a fresh file for the scope of a test and
// hands them back without their time stamps.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Logger.h"

namespace frontend_test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      // ctest runs each case in a process of its own, several at once: the
      // folder is the process's, so that one case never clears another's.
      : folder(std::filesystem::temp_directory_path() / ("pulsewright-" + name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Logger::logFilePath = (folder / "log.txt").string();
    Logger::setFileLogging(true);
  }
  ~LogCapture() {
    Logger::setFileLogging(false);
    std::filesystem::remove_all(folder);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line's text after the "] " that closes its time stamp, once the
  // logger's writer thread has caught up.
  std::vector<std::string> lines() const {
    Logger::flush();
    std::ifstream file(Logger::logFilePath);
    std::vector<std::string> texts;
    for (std::string line; std::getline(file, line);) {
      const auto stamp = line.find("] ");
      texts.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return texts;
  }

 private:
  std::filesystem::path folder;
};

}  // namespace frontend_test
