#pragma once
// Decoding to two channels at 44100 Hz: which frames a request reads, the
// resampler's low-pass, and the whole decode of a reader. Starts and lengths
// are counted in output frames (44100 Hz), source positions in the file's
// own frames; both are 64-bit.
//
// Threads: any; nothing here keeps state between calls.
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace corvane {

// The frames a decode yields and where it starts in the file, worked out
// from the file's length and rate; never negative.
struct DecodePlan {
  bool resample = false;
  double ratio = 1.0;                // source frames per output frame
  juce::int64 sourceStart = 0;       // in source frames
  juce::int64 sourceCount = 0;       // source frames read
  juce::int64 numOutputSamples = 0;  // output frames
};
// startSample: the first output frame; lengthInSamples: at most this many
// output frames, to the end of the file when absent. A start past the end
// gives an empty plan.
DecodePlan planDecode(double sourceRate, juce::int64 lengthInFrames, juce::int64 startSample,
                      std::optional<juce::int64> lengthInSamples);

// The resampling low-pass: b0, b1, b2, a0, a1, a2.
std::array<double, 6> designLowPass(double ratio);
// One filter pass over a channel in place, from a zero state.
void lowPassInPlace(const std::array<double, 6>& coefficients, float* samples, juce::int64 numSamples);

// Left and right of the planned stretch of the reader's file; a mono file
// gives its channel twice, of more channels the first two are kept. The
// framework's reader and interpolator take int counts, so the frames go
// through them in stretches of at most `stretchFrames`; the result does not
// depend on it.
std::array<std::vector<float>, 2> decodeStereo(juce::AudioFormatReader& reader, juce::int64 startSample,
                                               std::optional<juce::int64> lengthInSamples,
                                               int stretchFrames = std::numeric_limits<int>::max());

}  // namespace corvane
