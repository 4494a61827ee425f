#pragma once
// The cross-fade between an instance's wet output and its dry path (the
// input delayed by the instance's latency) in the block in which the
// instance is switched on or off, so that switching fades instead of cutting.
//
// Threads: the lane's processing (the JavaScript thread). Allocates only at
// construction.
#include <juce_audio_basics/juce_audio_basics.h>

class MultiEffectBypassDryWetMixer {
 public:
  static constexpr int rampLength = 220;  // samples

  // A dry buffer of 2 x 2048 samples.
  MultiEffectBypassDryWetMixer();

  // Mixes the dry buffer into `wet`. The first n - rampLength samples carry
  // wet x a and dry x (1 - a); over the last rampLength samples the wet gain
  // moves linearly from a towards b and the dry gain from 1 - a towards
  // 1 - b (gain at ramp sample j: a + j (b - a) / R). With R = 0 the whole
  // block is mixed at a. A wet block shorter than R, or not as long as the
  // dry buffer, is logged and left as it is.
  void mixAtEndOfBuffer(juce::AudioBuffer<float>& wet, int ramp, float a, float b);

  juce::AudioBuffer<float> dry;
};
