#pragma once
// The analysis addon's console-and-file logger.
//
// Every diagnostic of the addon goes through the static members of `Logger`;
// the class is never instantiated. A message is the sequence of pieces passed
// to one variadic call. `Logger::info` writes a coloured console line to
// standard output (when console logging is on) and a time-stamped line to the
// log file (when file logging is on); `Logger::error` always writes a red line
// to standard error and, with file logging on, a time-stamped file line.
//
// Threads: info and error may be called from any thread at once. Console
// output takes no lock, so pieces of simultaneous lines may interleave there.
// File lines are built on the calling thread and handed to the logger's own
// writer thread through a bounded queue (a caller waits only when it is
// full), which appends them whole under `logMutex` in the order they were
// handed over; the file's reads and rewrites for trimming happen there too,
// not inside the caller's timed work. Nothing queued is lost: switching the
// file or its location, `flush`, the end of an environment and the end of
// the process all wait for the queue to be written first. Where the writer
// thread cannot be started (or has stopped at exit), lines are written on
// the calling thread as they come.
//
// How a piece looks is decided by `LogValueFormat<T>` (LogValueFormat.h). Code
// that logs values of other libraries (tensors, float vectors) specialises it
// in its own headers, so this library needs none of those libraries.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "LogValueFormat.h"

class Logger {
 public:
  Logger() = delete;

  // Switches, read on any thread without the lock. Both start off.
  static std::atomic<bool> enableConsoleLogging;
  static std::atomic<bool> enableFileLogging;

  // File state, guarded by `logMutex`. The path starts as "log.txt",
  // relative to the working directory unless absolute.
  static std::string logFilePath;
  static std::ofstream logFile;
  static std::mutex logMutex;
  // Lines written since the file was last opened for appending; a trim sets
  // it to the number of lines the trim kept.
  static std::atomic<std::uint64_t> lineCounter;

  template <typename... Pieces>
  static void info(const Pieces&... pieces) {
    if (enableConsoleLogging) {
      (printValue(pieces, false), ...);
      std::cout << '\n' << std::flush;
    }
    if (enableFileLogging) {
      std::string line = linePrefix("[INFO ");
      ((line += getValueAsString(pieces, false), line += ' '), ...);
      writeToLog(line, false);
    }
  }

  template <typename... Pieces>
  static void error(const Pieces&... pieces) {
    std::cerr << Colors::RED << "[ERROR] " << Colors::RESET;
    (printValue(pieces, true), ...);
    std::cerr << '\n' << std::flush;
    if (enableFileLogging) {
      std::string line = linePrefix("[ERROR ");
      ((line += getValueAsString(pieces, true), line += ' '), ...);
      writeToLog(line, true);
    }
  }

  // The file form of one piece. No file form depends on `isError`.
  template <typename T>
  static std::string getValueAsString(const T& value, bool isError) {
    (void)isError;
    std::ostringstream text;
    LogValueFormat<T>::file(text, value);
    return text.str();
  }

  // The console form of one piece and one blank, on standard output for an
  // info line or standard error for an error line (`isError`).
  template <typename T>
  static void printValue(const T& value, bool isError) {
    std::ostream& out = isError ? std::cerr : std::cout;
    LogValueFormat<T>::console(out, value, isError);
    out << ' ';
  }

  // Appends one finished line (without its line end) to the open log file and
  // trims the file once 100 lines have been counted, on the writer thread.
  // Drops the line silently when file logging is off or the file is closed.
  // `isError` is not used.
  static void writeToLog(const std::string& line, bool isError);

  // Returns once every line handed to writeToLog before the call is in the
  // file (or dropped because the file is closed). Any thread; never with
  // `logMutex` held.
  static void flush();

  // Rewrites the log file with its last 250 lines. Called only by
  // `writeToLog`, with `logMutex` held.
  static void rotateLogFile();

  // Switches file logging on or off, opening the file for appending or
  // closing it, after the lines queued so far are written. Never throws.
  static void setFileLogging(bool enable);

 private:
  // `opening` followed by the local time ("%Y-%m-%d %H:%M:%S") and "] ".
  static std::string linePrefix(const char* opening);
};
