#pragma once
// The generated audio fixtures (build/fixtures) as the GoogleTest suites
// read them: a fixture's path, and a whole file's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mixloom_test {

inline std::string fixture(const std::string& name) { return std::string(MIXLOOM_FIXTURES) + "/" + name; }

// Every byte of path; nothing, with a test failure, when it cannot be read.
inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mixloom_test
