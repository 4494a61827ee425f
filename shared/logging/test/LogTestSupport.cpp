/*
 * Reads log files back as lines or columns and brings the process-wide logger into a known state
 * around each test. SetUp stops the writer thread and flushes out remembered lines, initialize
 * points the logger at a file in the scratch folder, and linesLogged runs a write pass before
 * parsing that file. TearDown detaches the logger from the folder and restarts the thread, so the
 * order of these calls matters.
 */
#include "LogTestSupport.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include "Logger.h"

namespace mixloom::testing {

// The pattern is compiled once, on first use, and shared by the parsers below. The caller column
// may be empty but cannot contain a closing bracket.
const std::regex& singleLinePattern() {
  static const std::regex pattern(
      R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[(AUDIO|TRACE|DEBUG|INFO |WARN |ERROR|FATAL|     )\] )"
      R"(\[(main|0x[0-9a-f]+)\] \[([^\]\n]*)\] ([^\n]*)$)");
  return pattern;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool LineColumns::operator==(const LineColumns& other) const {
  return level == other.level && thread == other.thread && caller == other.caller && text == other.text;
}

std::ostream& operator<<(std::ostream& out, const LineColumns& columns) {
  return out << "[" << columns.level << "] [" << columns.thread << "] [" << columns.caller << "] " << columns.text;
}

std::vector<LineColumns> columnsOf(const std::vector<std::string>& lines) {
  std::vector<LineColumns> columns;
  std::smatch match;
  for (const auto& line : lines) {
    // Stops at the first line of another shape, such as the second half of a message with a
    // newline; later lines are then missing too. textsOf skips such a line and carries on.
    if (!std::regex_match(line, match, singleLinePattern())) break;
    columns.push_back({match.str(1), match.str(2), match.str(3), match.str(4)});
  }
  return columns;
}

std::vector<std::string> textsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  std::smatch match;
  for (const auto& line : lines) {
    if (std::regex_match(line, match, singleLinePattern())) texts.push_back(match.str(4));
  }
  return texts;
}

void LoggerFileTest::SetUp() {
  // Comes first, so that the thread cannot run a pass of its own while the lines below are being
  // queued.
  Logger::logger->stopThread(2000);
  Logger::logger->Initialize(scratch.path("forget.log"), LogLevel::INFO, 1, false, true);
  // With Initialize's own line this makes 102 lines, above the rewrite boundary of 1 + 100, so the
  // pass that follows rewrites the file and keeps none.
  for (int i = 0; i < 101; ++i) Logger::logger->Logs(LogLevel::INFO, "forget", "x");
  Logger::logger->WriteToFile(true);
}

void LoggerFileTest::TearDown() {
  // Without a file, passes discard their lines: nothing recreates the scratch
  // folder once it is gone. Later tests and the destructor expect a running
  // writer.
  Logger::logger->Initialize("", LogLevel::INFO, 250, false, true);
  // Runs after the switch to an empty path, so lines still queued are discarded now and not
  // carried into the next test.
  Logger::logger->WriteToFile(true);
  Logger::logger->startThread();
}

// Remembers the path for linesLogged. The file itself appears only with the first write pass.
std::string LoggerFileTest::initialize(const std::string& name, LogLevel level, std::size_t linesKept,
                                       bool consoleOutput, bool fileOutput) {
  logPath = scratch.path(name);
  Logger::logger->Initialize(logPath, level, linesKept, consoleOutput, fileOutput);
  return logPath;
}

std::vector<LineColumns> LoggerFileTest::linesLogged() {
  Logger::logger->WriteToFile(true);
  std::vector<LineColumns> lines;
  for (auto& line : columnsOf(readLines(logPath))) {
    // Leaves out the process line and the note about a removed file, both of which Initialize logs
    // under its own name.
    if (line.caller != "mixloom::Logger::Initialize") lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace mixloom::testing
