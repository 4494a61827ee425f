#pragma once
// The effect block's reverb: the framework's reverb at 44100 Hz, set from the
// room size (effect_block_effect0) and the dry/wet amount
// (effect_block_dry_wet). The dry signal stays at unity up to a wet amount of
// 0.5 and falls to silence at 1, while the wet signal rises to full by 0.5.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "Parameter.h"
#include "ParameterLayout.h"

class Reverb {
 public:
  // The parameters are looked up in `layout`, which must outlive this.
  explicit Reverb(ParameterLayout& layout);

  // Derives dspParameters from the two parameters; inactive gives no wet
  // signal and the dry signal at unity. Without either parameter nothing
  // changes.
  void updateDspParameters(bool active) noexcept;

  // Hands dspParameters to the processor (which ramps its gains over 10 ms).
  void applyDspParameters() noexcept { processor.setParameters(dspParameters); }

  // The lane's processing reset: inactive gains, empty reverb buffers.
  void reset() noexcept;

  ParameterLayout* const layout;
  const Parameter* const sizeParameter;
  const Parameter* const dryWetParameter;
  juce::Reverb processor;
  juce::Reverb::Parameters dspParameters;
};
