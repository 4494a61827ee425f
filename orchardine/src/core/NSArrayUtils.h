/*
 * Keeps a null array apart from an empty one: safeSubarray returns null only for null input, while
 * a range outside the array gives an empty or shortened result, so a caller can treat null as
 * failure and empty as no data. A slice copies element pointers, not the elements, and holds its
 * source as owner. safeCount takes null for empty without logging.
 */
#pragma once
// Bounds-checked access to the library's arrays: out-of-range requests are
// logged and answered with null or an empty array instead of failing.
// Stateless; any thread.
#include "MediaLibrary.h"
#include "StderrLogger.h"

#include <memory>
#include <string>

namespace orchardine::NSArrayUtils {

// An element inside the bounds may itself be null, so a null result alone does not prove a bad
// index.
template <class T>
const T* safeObjectAtIndex(const platform::Array<T>& array, size_t index) {
  if (!array) {
    StderrLogger::warn("NSArrayUtils: Attempted to check index on nil array");
    StderrLogger::error("NSArrayUtils: Index " + std::to_string(index) + " out of bounds for array of size 0");
    return nullptr;
  }
  const size_t count = array->elements.size();
  if (index < count) return array->elements[index];
  StderrLogger::error("NSArrayUtils: Index " + std::to_string(index) + " out of bounds for array of size " +
                      std::to_string(count));
  return nullptr;
}

template <class T>
platform::Array<T> safeSubarray(const platform::Array<T>& array, size_t location, size_t length) {
  if (!array) {
    StderrLogger::error("NSArrayUtils: Attempted to get subarray from nil array");
    return nullptr;
  }
  auto sub = std::make_shared<platform::ArrayData<T>>();
  sub->owner = array;
  const size_t count = array->elements.size();
  if (location >= count) {
    StderrLogger::warn("NSArrayUtils: Range location " + std::to_string(location) + " beyond array bounds " +
                       std::to_string(count));
    return sub;
  }
  // location is below count here, so this subtraction cannot wrap, whereas location + length
  // could. With count 10, location 8 and length 5, 2 is less than 5 and length becomes 2.
  if (count - location < length) {
    StderrLogger::warn("NSArrayUtils: Range length adjusted from " + std::to_string(length) + " to " +
                       std::to_string(count - location) + " to fit array bounds");
    length = count - location;
  }
  const auto first = array->elements.begin() + static_cast<std::ptrdiff_t>(location);
  sub->elements.assign(first, first + static_cast<std::ptrdiff_t>(length));
  return sub;
}

template <class T>
size_t safeCount(const platform::Array<T>& array) {
  return array ? array->elements.size() : 0;
}

}  // namespace orchardine::NSArrayUtils
