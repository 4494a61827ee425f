#pragma once

#include <cstdint>
#include <vector>

#include "FrameResampling.h"

namespace amberlode {

// Converts one or two planar float channels from one rate and channel count
// to another in one pass, draining the resampler's delay, in the
// constructor. Mixing between mono and stereo is libswresample's default.
// Prints one timing line to standard output per non-empty conversion.
class AudioResampler {
 public:
  // Rates in Hz; every input channel holds the same number of samples.
  // Throws std::runtime_error on bad arguments or a resampler failure.
  AudioResampler(std::vector<std::vector<float>> input, int fromSampleRate, int toSampleRate, int toChannels);

  // toChannels channels of getOutputSampleCount() samples each.
  const std::vector<std::vector<float>>& getOutput() const { return output; }
  int64_t getOutputSampleCount() const { return outputSampleCount; }
  // The resampler as it was configured, for inspection.
  const SwrContext* getContext() const { return context.get(); }

 private:
  void resample();

  SwrContextPtr context;
  std::vector<std::vector<float>> input;
  std::vector<std::vector<float>> output;
  int fromSampleRate;
  int toSampleRate;
  int inputChannels;
  int outputChannels;
  int64_t outputSampleCount = 0;
};

}  // namespace amberlode
