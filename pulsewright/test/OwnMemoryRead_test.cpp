#include "OwnMemoryRead.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <numeric>
#include <vector>

namespace {

TEST(OwnMemoryRead, CopiesEveryFloatAcrossSteps) {
  // More than one 16 MB step, and a count that is not a multiple of it.
  std::vector<float> from((std::size_t{17} << 20) / sizeof(float) + 3);
  std::iota(from.begin(), from.end(), 0.5f);
  std::vector<float> to(from.size(), -1.0f);
  ASSERT_TRUE(pulsewright::readOwnMemory(to.data(), from.data(), from.size()));
  EXPECT_EQ(to, from);
}

TEST(OwnMemoryRead, UnmappedSourceFailsWithoutFaulting) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t floats = page / sizeof(float);
  auto* pages = static_cast<float*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::iota(pages, pages + 3 * floats, 1.0f);
  // The caller's memory released under the reader: its middle page is gone.
  ASSERT_EQ(munmap(pages + floats, page), 0);
  std::vector<float> to(3 * floats, 0.0f);
  EXPECT_FALSE(pulsewright::readOwnMemory(to.data(), pages, 3 * floats));
  EXPECT_EQ(to[floats - 1], static_cast<float>(floats)) << "what lay before the hole was copied";
  EXPECT_EQ(to[floats], 0.0f);
  EXPECT_FALSE(pulsewright::readOwnMemory(to.data(), pages + floats, 1));
  munmap(pages, page);
  munmap(pages + 2 * floats, page);
}

}  // namespace
