#pragma once
// Handlers create their log file in the working directory: every test
// binary runs inside a fresh temporary one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class TempWorkingDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/lentamo-native-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(chdir(dir), 0);
  }
};
