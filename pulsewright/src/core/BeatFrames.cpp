/*
 * Converts beat times to frame indices and back, and tidies frame lists by clamping, filtering,
 * sorting and thinning. The functions share no state and return new vectors, leaving their input
 * as it was. Going from time to frame ends in a saturating floor, so an extreme quotient never
 * reaches the cast to int.
 */
#include "BeatFrames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The lower test is negated so that NaN, which fails every ordered comparison, also returns
// INT_MIN instead of reaching the cast, where it would be undefined.
int saturatedFloor(float value) {
  const float floored = std::floor(value);
  // 2^31 is exactly representable; every float below it fits in an int.
  if (!(floored >= -2147483648.0f)) return std::numeric_limits<int>::min();
  if (floored >= 2147483648.0f) return std::numeric_limits<int>::max();
  return static_cast<int>(floored);
}

}  // namespace

std::vector<int> time_to_frames(const std::vector<float>& times, int64_t sample_rate, int64_t hop_length) {
  const float rate = static_cast<float>(sample_rate);
  const float hop = static_cast<float>(hop_length);
  std::vector<int> frames;
  frames.reserve(times.size());
  for (float t : times) {
    const float samples = t * rate;
    const float frame = samples / hop;
    frames.push_back(saturatedFloor(frame));
  }
  return frames;
}

std::vector<float> frames_to_time(const std::vector<int>& frames, int64_t sample_rate, int64_t hop_length) {
  const float rate = static_cast<float>(sample_rate);
  const float hop = static_cast<float>(hop_length);
  std::vector<float> times;
  times.reserve(frames.size());
  for (int f : frames) {
    const float samples = static_cast<float>(f) * hop;
    times.push_back(samples / rate);
  }
  return times;
}

std::vector<int> fix_frames(const std::vector<int>& frames, int min_frame, std::optional<int> max_frame,
                            bool include_bounds) {
  std::vector<int> result = frames;
  // A min_frame of 0 means no lower limit: negative frames are neither clamped here nor dropped
  // below.
  if (include_bounds && (min_frame != 0 || max_frame)) {
    for (int& v : result) {
      if (min_frame != 0) v = std::max(v, min_frame);
      if (max_frame) v = std::min(v, *max_frame);
    }
  }
  // With limits 2 and 10, {5, 1, 12} is clamped to {5, 2, 10}, grows to {2, 10, 5, 2, 10} and ends
  // as {2, 5, 10}; without include_bounds only {5} is left.
  if (include_bounds) {
    std::vector<int> bounded{min_frame};
    if (max_frame) bounded.push_back(*max_frame);
    bounded.insert(bounded.end(), result.begin(), result.end());
    result.swap(bounded);
  }
  result.erase(std::remove_if(result.begin(), result.end(),
                              [&](int v) { return (min_frame != 0 && v < min_frame) || (max_frame && v > *max_frame); }),
               result.end());
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::vector<int> downsample_frames(const std::vector<int>& frames, int max_frames) {
  std::vector<int> result = frames;
  // Ten frames with a limit of 3 shrink to 5 and then to 3, leaving the original positions 0, 4
  // and 8.
  while (result.size() > static_cast<size_t>(max_frames)) {
    std::vector<int> halved;
    halved.reserve((result.size() + 1) / 2);
    for (size_t i = 0; i < result.size(); i += 2) halved.push_back(result[i]);
    result.swap(halved);
  }
  return result;
}
