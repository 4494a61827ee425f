/*
 * Runs the probe through the shell, with both output streams sent to files in a temporary folder,
 * then reads the files back beside the exit code. The folder variant makes its folder first and
 * takes the same path.
 */
#include "ProbeRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "LogTestSupport.h"

namespace mixloom::testing {

namespace {

std::string quoted(const std::string& text) {
  std::string result = "'";
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and reopens: it's becomes 'it'\''s'.
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace

ProbeRun runProbe(const std::vector<std::string>& arguments) {
  mixloom_test::TempFolder outputs;
  std::string command = quoted(MIXLOOM_LOGGER_PROBE);
  for (const auto& argument : arguments) command += " " + quoted(argument);
  command += " >" + quoted(outputs.path("out")) + " 2>" + quoted(outputs.path("err"));
  const int status = std::system(command.c_str());
  // Death by a signal is folded into the code as shells do it, so signal 6 gives 134.
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {exitCode, readAll(outputs.path("out")), readAll(outputs.path("err"))};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProbeRun runFolderProbe(const std::string& mode, const std::string& folder) {
  std::filesystem::create_directory(folder);
  return runProbe({mode, folder});
}

std::string openingFailure(const std::string& path, int occurrences) {
  return "Error opening log file \"" + path + "\" (" + std::to_string(occurrences) + " occurrences)";
}

}  // namespace mixloom::testing
