/*
 * Blends wet and dry in two stretches, a steady one at the starting gains and a closing ramp, and
 * sums the result into the wet buffer. The dry buffer is scaled in place, so the caller must
 * refill it before the next call.
 */
#include "MultiEffectBypassDryWetMixer.h"

#include "LogStatement.h"
#include "MultiEffectTexts.h"

MultiEffectBypassDryWetMixer::MultiEffectBypassDryWetMixer() : dry(2, 2048) { dry.clear(); }

void MultiEffectBypassDryWetMixer::mixAtEndOfBuffer(juce::AudioBuffer<float>& wet, int ramp, float a, float b) {
  const int n = wet.getNumSamples();
  if (n < ramp) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::multieffect::texts::rampTooLong);
    return;
  }
  if (n != dry.getNumSamples()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::multieffect::texts::wetDryMismatch);
    return;
  }
  const int steady = n - ramp;
  const int channels = juce::jmin(2, wet.getNumChannels(), dry.getNumChannels());
  for (int c = 0; c < channels; ++c) {
    float* w = wet.getWritePointer(c);
    float* d = dry.getWritePointer(c);
    for (int i = 0; i < steady; ++i) {
      w[i] *= a;
      d[i] *= 1.0f - a;
    }
    // With ramp 220, a = 1 and b = 0, j = 110 gives both gains 0.5. A ramp of 0 skips the loop and
    // so the division.
    for (int j = 0; j < ramp; ++j) {
      const float step = static_cast<float>(j) / static_cast<float>(ramp);
      w[steady + j] *= a + step * (b - a);
      d[steady + j] *= (1.0f - a) + step * (a - b);
    }
    for (int i = 0; i < n; ++i) w[i] += d[i];
  }
}
