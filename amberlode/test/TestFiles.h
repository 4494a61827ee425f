/*
 * Lends tests the fixture helpers and a Linux count of open descriptors.
 */
#pragma once

#include <dirent.h>

#include "FixtureFiles.h"

namespace amberlode::testing {

using mixloom_test::fixture;
using mixloom_test::readBytes;

// Counts ".", ".." and opendir's own descriptor too, so only differences between calls are
// meaningful.
inline int openFileDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace amberlode::testing
