#pragma once
// Blends a processed stereo block with a copy of its dry input, the wet
// proportion ramping linearly over 440 samples so that a change never clicks.
// The dry buffer is allocated once, for 2 channels of 2048 samples, and keeps
// that shape: a block of any other shape is refused by mix.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

class DryWetMixer {
 public:
  static constexpr int rampSteps = 440;

  // Throws std::bad_alloc when the dry buffer cannot be allocated.
  DryWetMixer();

  // Copies the dry input (as much of it as fits) without reallocating or
  // reshaping the dry buffer.
  void setDry(const juce::AudioBuffer<float>& input) noexcept;

  // processed x wet + dry x (1 - wet), the wet moving linearly across the
  // block from its current value towards `wetProportion`. A block that is not
  // 2 x 2048 is logged at ERROR and left untouched.
  void mix(juce::AudioBuffer<float>& block, float wetProportion) noexcept;

  float getCurrentWet() const noexcept { return wet.getCurrentValue(); }
  // At `proportion` with no ramp under way.
  bool isSettledAt(float proportion) const noexcept {
    return !wet.isSmoothing() && wet.getCurrentValue() == proportion && wet.getTargetValue() == proportion;
  }
  // Jumps, without a ramp.
  void setWet(float proportion) noexcept { wet.setCurrentAndTargetValue(proportion); }

 private:
  juce::AudioBuffer<float> dryBuffer;
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> wet;
};
