#pragma once
// The production stage: input gain (smoothed over 0.1 s), optional tanh soft
// clip and the look-ahead limiter against a smoothed ceiling, read from the
// production-effects layout at every block. While it is enabled the audio is
// delayed by 1023 samples; disabling it passes blocks unchanged and
// undelayed at once. Enabling it again starts from empty rings, so audio held
// from before it was disabled is never played.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "DryWetMixer.h"
#include "LookAheadLimiter.h"
#include "Parameter.h"
#include "ParameterLayout.h"
#include "SmoothedParameter.h"

class Limiter {
 public:
  static constexpr int gainSteps = 4410;

  // The parameters are looked up in `layout`, which must outlive this.
  explicit Limiter(ParameterLayout& layout);

  // Clears the rings and followers, jumps the smoothers to their parameters
  // and sets the bypass wet to 1 when enabled, else 0. Logs at ERROR and does
  // nothing when the enabled, gain or ceiling parameter is missing.
  void reset() noexcept;

  // One block of two channels and at most 2048 samples, in place; the caller
  // checks the shape. The playhead is not used.
  void process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead* playhead = nullptr) noexcept;

  bool isEnabled() const noexcept { return enabled != nullptr && enabled->getEffectiveValue() != 0.0f; }
  // 1023 while enabled and running, else 0.
  int getLatencySamples() const noexcept;
  float getBypassWet() const noexcept { return bypassMixer.getCurrentWet(); }

  ParameterLayout* const layout;
  const Parameter* const lookahead;
  const Parameter* const attack;
  const Parameter* const release;
  const Parameter* const knee;
  const Parameter* const softClip;
  const Parameter* const stereoLink;
  const Parameter* const envelopeMode;
  const Parameter* const enabled;
  const Parameter* const gain;
  const Parameter* const ceiling;
  SmoothedParameter smoothedGain;
  SmoothedParameter smoothedCeiling;
  DryWetMixer bypassMixer;
  LookAheadLimiter lookAhead;

 private:
  bool hasRequiredParameters() const noexcept { return enabled != nullptr && gain != nullptr && ceiling != nullptr; }
};

class ProductionEffects {
 public:
  explicit ProductionEffects(ParameterLayout& layout) : layout(&layout), limiter(layout) {}

  // A block that is not stereo or is longer than 2048 samples is logged at
  // ERROR and left unchanged.
  void process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead* playhead = nullptr) noexcept;

  ParameterLayout* const layout;
  Limiter limiter;
};
