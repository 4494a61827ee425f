#pragma once
// The look-ahead limiter as it computed its gains before they moved to the
// fast decibel conversions: the library's log10 and pow at every sample. Kept
// for the tests as the reference the limiter is held to, unchanged apart
// from its name.
//
// The production stage's detector, gain computer and delay: a stereo
// look-ahead limiter with a soft knee whose threshold is the ceiling. Each
// channel's envelope is blended with the louder channel's (stereo link); with
// look-ahead the instantaneous peak joins in and a new reduction is faded in
// backwards over the look-ahead time (a quartic fade, strongest at the peak).
// The audio always leaves exactly 1023 samples after it entered, and is
// clamped to the ceiling.
//
// Threads: the lane's processing thread. Memory: fixed rings inside the
// object; nothing is allocated while processing.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cstdint>

class ReferenceLookAheadLimiter {
 public:
  static constexpr int ringSize = 1024;
  static constexpr int latencySamples = ringSize - 1;
  static constexpr int maxLookAheadSamples = latencySamples;

  struct Channel {
    std::int64_t writeIndex = 0;
    std::array<float, ringSize> samples{};
    std::array<float, ringSize> reductionDb{};
    juce::dsp::BallisticsFilter<float> envelopeFilter;
    float envelope = 0.0f;
  };

  using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

  ReferenceLookAheadLimiter();

  // Times in ms, knee in dB, look-ahead in ms (at most 1023 samples). A change
  // of envelope mode clears the rings and the followers.
  void setParameters(float knee, float attack, float release, float lookAhead, float softClip, float stereoLink,
                     bool decibelEnvelope) noexcept;

  // Empty rings, followers at rest.
  void reset() noexcept;

  // Limits n frames in place; gainDb and ceilingDb advance one step per frame.
  void process(float* left, float* right, int n, Smoothed& gainDb, Smoothed& ceilingDb) noexcept;

  // The smaller of 0 and the two reductions (dB) due at the next output sample.
  float getNextReductionDb() const noexcept;

  float getKnee() const noexcept { return knee; }
  std::uint16_t getLookAheadSamples() const noexcept { return lookAheadSamples; }
  float getSoftClip() const noexcept { return softClip; }
  float getStereoLink() const noexcept { return stereoLink; }
  bool isDecibelEnvelope() const noexcept { return decibelEnvelope; }

 private:
  float kneeOver(float level, float ceiling) const noexcept;
  void fadeIn(Channel& channel, float reduction) noexcept;

  juce::dsp::BallisticsFilter<float> linkFilter;
  std::array<Channel, 2> channels;
  float knee = 0.0001f;
  std::uint16_t lookAheadSamples = 1;
  float softClip = 0.0f;
  float stereoLink = 1.0f;
  bool decibelEnvelope = false;
  // (1 - m / lookAheadSamples)^4 for m below lookAheadSamples, computed when
  // the look-ahead changes.
  std::array<float, maxLookAheadSamples> fadeWeights{};
  int fadeWeightsFor = -1;
};
