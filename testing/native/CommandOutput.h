#pragma once
// Runs a reference command of a test suite and hands back what it printed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <optional>
#include <string>

namespace mixloom_test {

// Standard output of `command`; nothing, with a test failure naming `what`,
// when it cannot be started or exits with an error.
inline std::optional<std::string> commandOutput(const std::string& command, const std::string& what) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << what << " failed: " << command;
    return std::nullopt;
  }
  return output;
}

}  // namespace mixloom_test
