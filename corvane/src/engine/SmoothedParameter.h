#pragma once
// A lane parameter's value, ramped linearly towards the parameter's current
// reading (440 steps unless the owner sets another count). Without a
// parameter it holds 0.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "Parameter.h"

class SmoothedParameter {
 public:
  static constexpr int defaultSteps = 440;

  // Logs at ERROR when `parameter` is null. The parameter must outlive this.
  explicit SmoothedParameter(const Parameter* parameter);

  // Aims at the parameter's effective value (0 without one) and returns it.
  float setTargetValueToParameterValue() noexcept;

  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoothed() noexcept { return value; }
  const juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoothed() const noexcept { return value; }
  float parameterValue() const noexcept { return parameter != nullptr ? parameter->getEffectiveValue() : 0.0f; }
  bool hasParameter() const noexcept { return parameter != nullptr; }

 private:
  const Parameter* parameter;
  juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> value;
};
