#pragma once
// Runs the logger probe program in a process of its own and collects what it
// printed.
#include <string>
#include <vector>

namespace mixloom::testing {

struct ProbeRun {
  int exitCode;
  std::string out;
  std::string err;
};

ProbeRun runProbe(const std::vector<std::string>& arguments);
std::vector<std::string> linesOf(const std::string& text);

// Makes a folder at the given path and runs the probe with it as the log file.
ProbeRun runFolderProbe(const std::string& mode, const std::string& folder);
// The standard-error report of failed file openings.
std::string openingFailure(const std::string& path, int occurrences);

}  // namespace mixloom::testing
