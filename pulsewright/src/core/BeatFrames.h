#pragma once
// Conversions between beat times (seconds) and frame indices on a grid of
// `hop_length` samples, and the clean-up of frame lists, as the phrase
// analysis uses them. Every arithmetic step is done in single precision and
// rounded to float: the results depend on that rounding (frame 7 at hop 256
// and 22050 Hz comes back as sample 1791, not 1792). Stateless, thread-safe.
#include <cstdint>
#include <optional>
#include <vector>

// floor(float(float(t * rate) / hop)) per time. Values outside the 32-bit
// range (and NaN) saturate to INT32_MIN / INT32_MAX instead of overflowing.
std::vector<int> time_to_frames(const std::vector<float>& times, int64_t sample_rate, int64_t hop_length);

// float(float(f * hop) / rate) per frame.
std::vector<float> frames_to_time(const std::vector<int>& frames, int64_t sample_rate, int64_t hop_length);

// With include_bounds, clamps to [min_frame (unless 0), max_frame] and adds
// min_frame (always) and max_frame (when given); then drops values below a
// non-zero min_frame or above max_frame, sorts and removes repeats.
std::vector<int> fix_frames(const std::vector<int>& frames, int min_frame, std::optional<int> max_frame,
                            bool include_bounds);

// Keeps every second element (the first always) until at most max_frames
// remain. Precondition: max_frames >= 1.
std::vector<int> downsample_frames(const std::vector<int>& frames, int max_frames);
