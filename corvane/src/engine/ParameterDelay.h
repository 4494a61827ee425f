#pragma once
// A stereo feedback delay driven by a time parameter (seconds) and a wet
// parameter (0 to 1), used as the lane's echo-out transition: while the wet
// amount is 0 the line records the input and the dry signal passes; above 0
// recording stops, the dry signal fades out within 44 samples and what the
// line holds recirculates, decaying by 8 dB per second of delay, heard at the
// wet amount. A change of time glides over one second.
//
// The delay is never shorter than one sample, so a time of 0 never replays
// the far end of the line, and the feedback stays below 1; a delay that is
// not a number is taken as that one sample.
//
// Threads: the lane's processing thread. Memory: the line is allocated at
// construction for the time parameter's maximum; processing allocates nothing.
#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

#include "EchoLine.h"
#include "Parameter.h"

class Delay {
 public:
  // maxDelaySamples: the longest delay the line holds.
  explicit Delay(int maxDelaySamples);

  float gainRampSeconds = 0.001f;
  float timeRampSeconds = 1.0f;
  bool skipWhenSilent = true;
  float lastWet = 0.0f;

  using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;
  Smoothed inputGain;
  Smoothed delayTime;  // samples
  Smoothed dryGain;
  Smoothed wetGain;
  EchoLine delayLine;

  int getMaxDelaySamples() const noexcept { return maxDelaySamples; }

 private:
  int maxDelaySamples;
};

class ParameterDelay {
 public:
  // Logs at ERROR "Parameters are invalid" and builds no delay when either
  // parameter is null; both must outlive this.
  ParameterDelay(const Parameter* timeParameter, const Parameter* dryWetParameter);

  // Clears the line and jumps every gain and the time to its current level.
  void reset() noexcept;

  // Runs the echo over a block of two channels and at most 2048 samples; the
  // caller checks the shape. While nothing is heard of the line (wet 0, dry
  // and input at 1, no ramp or glide under way) the block only records into
  // it, which gives the same output and the same line as the full loop.
  void process(juce::AudioBuffer<float>& block) noexcept;

  // Shortest delay and largest feedback: one sample.
  static constexpr float minDelaySamples = 1.0f;
  // Feedback gain for a time in seconds: 10^(-0.4 x time), time taken as at
  // least one sample.
  static float feedbackForTime(float seconds) noexcept;

  float inputLevel = 1.0f;
  float dryLevel = 1.0f;
  float feedbackLevel = 1.0f;
  const Parameter* const timeParameter;
  const Parameter* const dryWetParameter;
  std::unique_ptr<Delay> delay;
};
