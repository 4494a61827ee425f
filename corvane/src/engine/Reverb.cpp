#include "Reverb.h"

#include <algorithm>
#include <cmath>

#include "LaneBlock.h"
#include "LaneParameters.h"

Reverb::Reverb(ParameterLayout& source)
    : layout(&source),
      sizeParameter(source.getParameterById(IDs::effect_block_effect0)),
      dryWetParameter(source.getParameterById(IDs::effect_block_dry_wet)) {
  processor.setSampleRate(LaneBlock::sampleRate);
  updateDspParameters(true);
  applyDspParameters();
}

void Reverb::updateDspParameters(bool active) noexcept {
  if (sizeParameter == nullptr || dryWetParameter == nullptr) return;
  const float wet = dryWetParameter->getEffectiveValue();
  const float size = sizeParameter->getEffectiveValue();
  dspParameters.roomSize = 0.5f + 0.5f * size;
  dspParameters.damping = 0.5f;
  dspParameters.wetLevel = std::pow(10.0f, -0.3f) * std::min(wet, 0.5f);
  dspParameters.dryLevel = std::min(1.0f - wet, 0.5f);
  dspParameters.width = 0.7f;
  if (!active) {
    dspParameters.wetLevel = 0.0f;
    dspParameters.dryLevel = 0.5f;
  }
}

void Reverb::reset() noexcept {
  dspParameters.wetLevel = 0.0f;
  dspParameters.dryLevel = 0.5f;
  applyDspParameters();
  processor.reset();
  inactiveSamples = 0;
  tailBound = 0.0f;
  previousRoomSize = 1.0f;
  idle = false;
}

namespace {

// The processor's gain ramps last 10 ms.
constexpr int rampSamples = 441;
// Its longest comb, in samples (1617 and the stereo spread of 23).
constexpr float longestComb = 1640.0f;
// How far its state can exceed the input it is fed: 0.015 input gain, the
// sum of eight combs each holding up to 1 / (1 - feedback) at the largest
// feedback of 0.98, four all-passes each up to 3 times their input.
constexpr float stateGain = 0.015f * 8.0f * 50.0f * 81.0f;

float peakOf(const float* samples, int n) noexcept {
  const auto range = juce::FloatVectorOperations::findMinAndMax(samples, n);
  return std::max(range.getEnd(), -range.getStart());
}

}  // namespace

void Reverb::process(float* left, float* right, int samples, bool active) noexcept {
  updateDspParameters(active);
  const float peak = std::max(peakOf(left, samples), peakOf(right, samples));
  if (!active && inactiveSamples >= rampSamples && tailBound <= tailThreshold && peak == 0.0f) {
    // Dry gain 1 and wet 0 give back the silent input; nothing is run.
    applyDspParameters();
    idle = true;
    return;
  }
  if (idle) {
    // Where the skipped blocks would have left it: every ramp at its
    // inactive target (resetting the rate snaps them), the buffers empty.
    juce::Reverb::Parameters inactive = dspParameters;
    inactive.wetLevel = 0.0f;
    inactive.dryLevel = 0.5f;
    processor.setParameters(inactive);
    processor.setSampleRate(LaneBlock::sampleRate);
    tailBound = 0.0f;
    idle = false;
  }
  applyDspParameters();
  processor.processStereo(left, right, samples);
  inactiveSamples = active ? 0 : std::min(inactiveSamples + samples, rampSamples);
  if (peak > 0.0f) {
    tailBound = std::max(tailBound, stateGain * peak);
  } else {
    // Fed silence, every sample of state goes round a comb at least once per
    // longest comb and comes back at most `feedback` times as large.
    // The feedback may still glide from the previous block's room size.
    const float feedback = 0.7f + 0.28f * std::max(dspParameters.roomSize, previousRoomSize);
    tailBound *= std::pow(feedback, static_cast<float>(samples) / longestComb);
  }
  previousRoomSize = dspParameters.roomSize;
}
