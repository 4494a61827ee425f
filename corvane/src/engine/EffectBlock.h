#pragma once
// The lane's effect block: a reverb switched by effect_block_enabled and
// selected by effect_block_effect_type 0 ("Reverb"). While it is off
// (disabled, or type 1 "Delay") it passes the dry signal at unity once its
// 10 ms gain ramps settle, and it keeps being fed, so that switching it on
// brings back the tail it would have; only an off reverb fed silence whose
// tail has died away is not run (Reverb.h). The block's delay unit is
// built and reset with the lane but does not process: with "Delay" selected
// the block passes the dry signal at unity.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "Parameter.h"
#include "ParameterDelay.h"
#include "ParameterLayout.h"
#include "Reverb.h"

class EffectBlock {
 public:
  // The layout must outlive the block.
  explicit EffectBlock(ParameterLayout& layout);

  // Logs at ERROR and leaves the block when a switch parameter is missing or
  // the block is not stereo with at most 2048 samples. The playhead is not used.
  void process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead* playhead = nullptr) noexcept;

  // The lane's processing reset.
  void reset() noexcept;

  ParameterLayout* const layout;
  const Parameter* const enabledParameter;
  const Parameter* const typeParameter;
  Reverb reverb;
  ParameterDelay delay;
};
