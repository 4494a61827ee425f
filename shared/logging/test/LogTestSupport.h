#pragma once
// Helpers for tests that read the log facility's files: a private folder per
// test, the file's lines, and the shape of one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "LogLevel.h"
#include "Logger.h"
#include "TempFolder.h"

namespace mixloom::testing {

// [time] [LEVEL] [thread] [caller] text, for a message without a newline.
// Groups: 1 level, 2 thread column, 3 caller, 4 text.
const std::regex& singleLinePattern();

// The file's lines without their line feeds; none for a missing file.
std::vector<std::string> readLines(const std::string& path);
std::string readAll(const std::string& path);

// The columns of a line that matches the single-line pattern.
struct LineColumns {
  std::string level, thread, caller, text;
  bool operator==(const LineColumns& other) const;
};
std::ostream& operator<<(std::ostream& out, const LineColumns& columns);

// The columns of every line, in order; a line that does not match the
// single-line pattern ends the list, so compare its size with the input's.
std::vector<LineColumns> columnsOf(const std::vector<std::string>& lines);
// The texts (fourth column) of the lines that match the single-line pattern.
std::vector<std::string> textsOf(const std::vector<std::string>& lines);

inline Logger& theLogger() { return *Logger::logger; }

// For tests of the one process-wide logger: the writer thread is stopped so
// that write passes run only when the test calls WriteToFile, and the lines of
// earlier tests in the same process are forgotten (a rewrite with N = 1 keeps
// N - 1 = 0 lines), so every test starts from empty queues.
class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Initialize with the writer stopped; returns the path.
  std::string initialize(const std::string& name, LogLevel level = LogLevel::INFO, std::size_t linesKept = 250,
                         bool consoleOutput = false, bool fileOutput = true);
  // Runs a write pass and returns the lines of the last initialized file,
  // without Initialize's own.
  std::vector<LineColumns> linesLogged();
  mixloom_test::TempFolder scratch;
  std::string logPath;
};

}  // namespace mixloom::testing
