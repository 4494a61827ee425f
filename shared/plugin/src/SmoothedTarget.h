#pragma once
// Sets the target of a linear smoothed value, ignoring a target approximately
// equal (ApproximatelyEqual.h) to the current one, so that a control that
// repeats the same value does not restart the ramp. JUCE 7's setTargetValue
// ignores only exactly equal targets. With zero or fewer steps the value
// jumps, as the framework does.
//
// Threads: the owner's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "ApproximatelyEqual.h"

namespace mixloom {

template <typename Smoothing>
void setSmoothedTarget(juce::SmoothedValue<float, Smoothing>& smoothed, float target) noexcept {
  if (approximatelyEqual(target, smoothed.getTargetValue())) return;
  smoothed.setTargetValue(target);
}

}  // namespace mixloom
