#pragma once
// The lane's transition stage: the echo-out delay over
// transition_effect_delay_time and transition_effect_delay_dry_wet. It is
// never skipped, so the line keeps recording while the echo is silent.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "ParameterDelay.h"
#include "ParameterLayout.h"

class TransitionEffects {
 public:
  // The layout must outlive this stage.
  explicit TransitionEffects(ParameterLayout& layout);

  // A block that is not stereo or is longer than 2048 samples is logged at
  // ERROR and left as it is. The playhead is not used.
  void process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead* playhead = nullptr) noexcept;

  // The lane's processing reset: record and pass the dry signal, no echo.
  void reset() noexcept;

  ParameterLayout* const layout;
  ParameterDelay delay;
};
