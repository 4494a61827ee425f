#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WholeFileDecoder.h"

namespace amberlode {

// Whole-file decoding to 32-bit float, as decodeAudioData and
// getFullAudioPreview deliver it. Sources whose stated length exceeds an
// hour are cut to their first hour (outputSampleRate × 3600 samples per
// channel) with a line on standard error.
class Amberlode : public WholeFileDecoder<float> {
 public:
  // outputSampleRate in Hz (0 or less fails in the resampler set-up).
  // startPts in the audio stream's time base, or AV_NOPTS_VALUE for none.
  Amberlode(const std::string& path, int outputSampleRate, long long startPts);
  Amberlode(const std::vector<uint8_t>& bytes, int outputSampleRate, long long startPts);
};

// Whole-file decoding to signed 16-bit for WAV conversion: no length limit,
// no start pts, and the resampler is always drained at the end.
class AmberlodeWav : public WholeFileDecoder<int16_t> {
 public:
  AmberlodeWav(const std::string& path, int outputSampleRate);
  AmberlodeWav(const std::vector<uint8_t>& bytes, int outputSampleRate);
};

}  // namespace amberlode
