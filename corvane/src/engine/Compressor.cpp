/*
 * Compresses a block in place, followed by a parallel dry blend, smoothed make-up gain and a
 * bypass crossfade. Each pass first hands the settings to the detector, then returns at once when
 * bypassed, advances only the detector when the output would equal the input, or runs the whole
 * chain. Two compressors in series share one pass when neither would change the block.
 */
#include "Compressor.h"

#include "LaneBlock.h"
#include "SmoothedTarget.h"
#include "WideVectors.h"

template class juce::dsp::corvane::Compressor<float>;
template class juce::dsp::corvane::Compressor<double>;

namespace {

using FloatCompressor = juce::dsp::corvane::Compressor<float>;

// Forced inline so that the loop is compiled anew inside each caller, under that caller's target
// options.
[[gnu::always_inline]] inline void applyGainsBody(float* data, const float* envelope, int n, float threshold,
                                                  float inverse, float exponent) noexcept {
  for (int i = 0; i < n; ++i) data[i] = data[i] * FloatCompressor::gainFor(envelope[i], threshold, inverse, exponent);
}

// Contraction is off here and in the plain version, so that neither fuses a multiply and an add
// into one rounding, which could make their samples differ.
[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void applyGainsWide(float* data, const float* envelope,
                                                                               int n, float threshold, float inverse,
                                                                               float exponent) noexcept {
  applyGainsBody(data, envelope, n, threshold, inverse, exponent);
}

[[gnu::optimize("fp-contract=off")]] void applyGainsPlain(float* data, const float* envelope, int n, float threshold,
                                                          float inverse, float exponent) noexcept {
  applyGainsBody(data, envelope, n, threshold, inverse, exponent);
}

}  // namespace

// Chosen at run time, because AVX2 instructions fault on a processor that lacks them.
void juce::dsp::corvane::applyFloatGains(float* data, const float* envelope, int n, float threshold, float inverse,
                                         float exponent) noexcept {
  if (WideVectors::available)
    applyGainsWide(data, envelope, n, threshold, inverse, exponent);
  else
    applyGainsPlain(data, envelope, n, threshold, inverse, exponent);
}

Compressor::Compressor() {
  // The smoother runs in decibels, so its starting value of 0 means unity gain.
  gainSmoother.reset(DryWetMixer::rampSteps);
  gainSmoother.setCurrentAndTargetValue(0.0f);
  compressor.prepare({LaneBlock::sampleRate, static_cast<juce::uint32>(LaneBlock::maxSamples),
                      static_cast<juce::uint32>(LaneBlock::numChannels)});
}

// Must run before isTransparentFor, which asks the detector and would otherwise judge the previous
// settings.
void Compressor::applySettings() noexcept {
  compressor.setAttack(attack);
  compressor.setRelease(release);
  compressor.setThreshold(threshold);
  compressor.setRatio(ratio);
}

// Both are tested on the same input, which holds because a transparent first leaves the block as
// it is for the second. Otherwise they run in series and the second tests what the first has
// written.
void Compressor::processBoth(Compressor& first, Compressor& second, juce::AudioBuffer<float>& block) noexcept {
  first.applySettings();
  second.applySettings();
  if (!first.isBypassed() && !second.isBypassed() && first.isTransparentFor(block) &&
      second.isTransparentFor(block)) {
    juce::dsp::corvane::Compressor<float>::advanceBothTransparent(first.compressor, second.compressor,
                                                                   block.getReadPointer(0), block.getReadPointer(1),
                                                                   block.getNumSamples());
    return;
  }
  first.processWithSettings(block);
  second.processWithSettings(block);
}

void Compressor::process(juce::AudioBuffer<float>& block) noexcept {
  applySettings();
  processWithSettings(block);
}

void Compressor::processWithSettings(juce::AudioBuffer<float>& block) noexcept {
  if (isBypassed()) return;
  if (isTransparentFor(block)) {
    // Every step below would give back the input: gain 1 from the detector,
    // halves that add up again in the parallel blend, 0 dB of make-up, the
    // full result from the bypass. Only the detector's state and readings
    // move on, so that a ratio above 1 later starts where it would have.
    compressor.advanceTransparent(block.getReadPointer(0), block.getReadPointer(1), block.getNumSamples());
    return;
  }

  // Both dry copies must be taken here, before the detector overwrites the block.
  parallelMixer.setDry(block);
  bypassMixer.setDry(block);

  const int samples = block.getNumSamples();
  if (LaneBlock::fits(block)) {
    compressor.processBlock(block.getWritePointer(0), block.getWritePointer(1), samples, envelopes.data());
  } else {
    for (int channel = 0; channel < block.getNumChannels(); ++channel) {
      float* data = block.getWritePointer(channel);
      // Only channels 0 and 1 have detector state.
      if (channel >= LaneBlock::numChannels) break;
      for (int i = 0; i < samples; ++i) data[i] = compressor.processSample(channel, data[i]);
    }
  }

  mixloom::setSmoothedTarget(gainSmoother, gain);
  // The parallel setting is the dry share: 0.25 passes 0.75 as the processed share.
  parallelMixer.mix(block, 1.0f - parallel);

  const float startGain = LaneBlock::decibelsToGain(gainSmoother.getCurrentValue());
  gainSmoother.skip(samples);
  const float endGain = LaneBlock::decibelsToGain(gainSmoother.getCurrentValue());
  if (startGain == endGain) {
    if (startGain != 1.0f) block.applyGain(startGain);
  } else {
    // The ramp is linear in gain between the two converted ends and stops one step short: from 1
    // to 2 over 4 samples it gives 1, 1.25, 1.5, 1.75, and the next block starts at 2.
    const float step = (endGain - startGain) / static_cast<float>(samples);
    for (int channel = 0; channel < block.getNumChannels(); ++channel) {
      float* data = block.getWritePointer(channel);
      for (int i = 0; i < samples; ++i) data[i] *= startGain + static_cast<float>(i) * step;
    }
  }

  // Comes last, so the crossfade is between the untouched input and the complete result, make-up
  // gain included.
  bypassMixer.mix(block, enabled ? 1.0f : 0.0f);
}

// The settings hold only the wanted values, so the smoother and both mixers must also have arrived
// there; a ramp still under way needs the full chain.
bool Compressor::isTransparentFor(const juce::AudioBuffer<float>& block) const noexcept {
  // x * 0.5 + x * 0.5 is x exactly (for every normal x), which no other
  // blend guarantees.
  return enabled && compressor.isTransparent() && parallel == 0.5f && gain == 0.0f &&
         !gainSmoother.isSmoothing() && gainSmoother.getCurrentValue() == 0.0f &&
         parallelMixer.isSettledAt(0.5f) && bypassMixer.isSettledAt(1.0f) && LaneBlock::fits(block) &&
         block.getNumSamples() == LaneBlock::maxSamples;
}

// An amount of 0.5 gives the first a ratio of 2.5, a threshold of -16 and a gain of 6, and the
// second a ratio of 1.25. At 0 both ratios are 1 and both gains 0, with the even blend that
// isTransparentFor asks for.
void setTrackCompressorAmount(Compressor& first, Compressor& second, float amount) noexcept {
  first.enabled = true;
  first.ratio = 1.0f + 3.0f * amount;
  first.threshold = -32.0f * amount;
  first.parallel = 0.5f;
  first.gain = 12.0f * amount;
  second.enabled = true;
  second.ratio = 1.0f + 0.5f * amount;
  second.threshold = -3.0f;
  second.parallel = 0.5f;
  second.gain = 0.0f;
}
