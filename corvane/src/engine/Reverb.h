#pragma once
// The effect block's reverb: the framework's reverb (in our own kernel,
// StereoReverb.h, which gives its bits faster) at 44100 Hz, set from the
// room size (effect_block_effect0) and the dry/wet amount
// (effect_block_dry_wet). The dry signal stays at unity up to a wet amount of
// 0.5 and falls to silence at 1, while the wet signal rises to full by 0.5.
//
// Threads: the lane's processing thread.
#include <juce_audio_basics/juce_audio_basics.h>

#include "Parameter.h"
#include "ParameterLayout.h"
#include "StereoReverb.h"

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

  // One stereo block in place, with the gains for `active` handed over
  // first. An inactive reverb whose gains have settled, whose tail has died
  // away (below tailThreshold by a bound from the loudest input it was fed)
  // and which is fed silence gives back the silence untouched and is not
  // run: it is idle. The first block it is run again, its ramps are settled
  // and its buffers cleared, as the skipped blocks would have left them to
  // within that threshold.
  void process(float* left, float* right, int samples, bool active) noexcept;

  bool isIdle() const noexcept { return idle; }

  // Amplitude below which a dying tail counts as gone.
  static constexpr float tailThreshold = 1.0e-6f;

  ParameterLayout* const layout;
  const Parameter* const sizeParameter;
  const Parameter* const dryWetParameter;
  StereoReverb processor;
  juce::Reverb::Parameters dspParameters;

 private:
  int inactiveSamples = 0;  // run while inactive since it last was active or reset
  float tailBound = 0.0f;   // at least the largest amplitude its state can hold
  float previousRoomSize = 1.0f;
  bool idle = false;
};
