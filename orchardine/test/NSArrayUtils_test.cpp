/*
 * Checks the bounds handling of the array helpers with small integer arrays, comparing both the
 * result and the message on stderr. Out-of-range requests are answered with a null pointer, an
 * empty array or a shortened one, never with an exception.
 */
#include "NSArrayUtils.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orchardine {

namespace {

// The array points into values, which therefore must not grow after the constructor. A copy would
// still point into the values of the object it was copied from.
struct Numbers {
  std::vector<int> values;
  platform::Array<int> array;
  explicit Numbers(int n) : values(n) {
    std::iota(values.begin(), values.end(), 0);
    auto data = std::make_shared<platform::ArrayData<int>>();
    for (const int& v : values) data->elements.push_back(&v);
    array = data;
  }
};

// Neither the array nor its elements may be null here.
std::vector<int> contents(const platform::Array<int>& array) {
  std::vector<int> out;
  for (const int* v : array->elements) out.push_back(*v);
  return out;
}

}  // namespace

TEST(NSArrayUtils, SubarrayCases) {
  struct Case {
    int size;
    size_t location, length;
    std::vector<int> expected;
    const char* log;
  };
  // With 10 elements and location 8 only 2 are left, so a length of 5 is cut to 2. The location is
  // judged before the length: an empty range at 3 is silent, but one at 0 in an empty array is
  // warned about.
  const Case cases[] = {
      {10, 8, 5, {8, 9}, "[WARN] NSArrayUtils: Range length adjusted from 5 to 2 to fit array bounds\n"},
      {10, 10, 1, {}, "[WARN] NSArrayUtils: Range location 10 beyond array bounds 10\n"},
      {10, 3, 0, {}, nullptr},
      {0, 0, 0, {}, "[WARN] NSArrayUtils: Range location 0 beyond array bounds 0\n"},
      {10, 2, 3, {2, 3, 4}, nullptr},
  };
  for (const Case& c : cases) {
    Numbers numbers(c.size);
    testing::internal::CaptureStderr();
    const auto sub = NSArrayUtils::safeSubarray(numbers.array, c.location, c.length);
    const std::string out = testing::internal::GetCapturedStderr();
    // A bad range gives an empty array; null is kept for a null input.
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(contents(sub), c.expected) << c.location;
    if (c.log == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
  }
}

TEST(NSArrayUtils, NilArrays) {
  const platform::Array<int> nil;
  testing::internal::CaptureStderr();
  EXPECT_EQ(NSArrayUtils::safeObjectAtIndex(nil, 3), nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  const auto warn = out.find("[WARN] NSArrayUtils: Attempted to check index on nil array\n");
  const auto error = out.find("[ERROR] NSArrayUtils: Index 3 out of bounds for array of size 0\n");
  EXPECT_NE(warn, std::string::npos);
  EXPECT_NE(error, std::string::npos);
  // The order matters: the warning about the null array comes first, then the index error, which
  // counts the array as size 0.
  EXPECT_LT(warn, error);

  testing::internal::CaptureStderr();
  EXPECT_EQ(NSArrayUtils::safeSubarray(nil, 0, 1), nullptr);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[ERROR] NSArrayUtils: Attempted to get subarray from nil array"), std::string::npos);
  EXPECT_EQ(NSArrayUtils::safeCount(nil), 0u);
}

TEST(NSArrayUtils, ObjectAtIndexBounds) {
  Numbers numbers(4);
  EXPECT_EQ(*NSArrayUtils::safeObjectAtIndex(numbers.array, 3), 3);
  testing::internal::CaptureStderr();
  // Index 4 equals the size and is the first one out of bounds.
  EXPECT_EQ(NSArrayUtils::safeObjectAtIndex(numbers.array, 4), nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[ERROR] NSArrayUtils: Index 4 out of bounds for array of size 4\n"), std::string::npos);
  EXPECT_EQ(NSArrayUtils::safeCount(numbers.array), 4u);
}

}  // namespace orchardine
