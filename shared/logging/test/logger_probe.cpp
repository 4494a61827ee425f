// A small program for the tests that need a process of their own: the
// logger's first use, its last write pass at exit, and the failure reports on
// standard error, which a process-wide rate limit would otherwise carry from
// one test to the next.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "Logger.h"

using mixloom::Logger;
using mixloom::LogLevel;

namespace {

bool threadNamed(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::string path = argc > 2 ? argv[2] : "";

  if (mode == "first-use") {
    // Named threads only: a sanitizer's runtime may add threads of its own.
    std::cout << "before writer " << threadNamed("CorvaneLogger") << "\n";
    const bool passes = Logger::logger->ShouldLogForLevel(LogLevel::INFO);
    // The writer names itself once it runs.
    for (int i = 0; i < 200 && !threadNamed("CorvaneLogger"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "after writer " << threadNamed("CorvaneLogger") << " info " << passes << "\n";
    return 0;
  }
  if (mode == "exit-stopped") {
    // Only the destructor's pass can write these lines.
    Logger::logger->stopThread(2000);
    Logger::logger->Initialize(path, LogLevel::INFO, 5, false, true);
    for (int i = 0; i < 110; ++i) Logger::logger->Logs(LogLevel::INFO, "Probe::exit", "exit " + juce::String(i));
    return 0;
  }
  if (mode == "exit-running") {
    Logger::logger->Initialize(path, LogLevel::INFO, 250, false, true);
    for (int i = 0; i < 3; ++i) Logger::logger->Logs(LogLevel::INFO, "Probe::exit", "exit " + juce::String(i));
    return 0;
  }
  if (mode == "before-init") {
    Logger::logger->Logs(LogLevel::FATAL, "Probe::early", "too early");
    Logger::logger->Initialize(path, LogLevel::INFO, 250, true, true);
    Logger::logger->WriteToFile(true);
    return 0;
  }
  if (mode == "folder" || mode == "folder-wait") {
    Logger::logger->stopThread(2000);
    Logger::logger->Initialize(path, LogLevel::INFO, 250, false, true);
    for (int i = 0; i < 4; ++i) Logger::logger->Logs(LogLevel::WARN, "Probe::folder", "w" + juce::String(i));
    if (mode == "folder-wait") {
      // The writer's passes carry no lines, yet the first one after the
      // interval reports the failures counted since the last report.
      Logger::logger->startThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(15700));
    }
    std::cout << "done\n";
    return 0;
  }
  return 2;
}
