/*
 * Crossfades a processed block with a stored copy of its dry input. setDry must take the input
 * before it is processed in place; mix then blends that copy into the result. The smoother carries
 * the wet level from one mix to the next, so a block starts where the last one ended unless setWet
 * has jumped it.
 */
#include "DryWetMixer.h"

#include "LaneBlock.h"
#include "LogStatement.h"
#include "SmoothedTarget.h"

DryWetMixer::DryWetMixer() : dryBuffer(LaneBlock::numChannels, LaneBlock::maxSamples) {
  // A new AudioBuffer holds undefined samples, which a mix before the first setDry would blend in.
  dryBuffer.clear();
  wet.reset(rampSteps);
  wet.setCurrentAndTargetValue(0.0f);
}

void DryWetMixer::setDry(const juce::AudioBuffer<float>& input) noexcept {
  const int channels = std::min(input.getNumChannels(), dryBuffer.getNumChannels());
  const int samples = std::min(input.getNumSamples(), dryBuffer.getNumSamples());
  for (int channel = 0; channel < channels; ++channel)
    dryBuffer.copyFrom(channel, 0, input, channel, 0, samples);
}

void DryWetMixer::mix(juce::AudioBuffer<float>& block, float wetProportion) noexcept {
  const int samples = block.getNumSamples();
  if (block.getNumChannels() != dryBuffer.getNumChannels() || samples != dryBuffer.getNumSamples()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "DryWet number of input and output channels/frames does not match.");
    return;
  }
  mixloom::setSmoothedTarget(wet, wetProportion);
  const float start = wet.getCurrentValue();
  // The shape check guarantees 2048 samples, more than the 440 ramp steps, so one skip finishes
  // the ramp. The blend spreads that change over the whole block: from 0 to 1, sample 1024 gets
  // wet 0.5.
  wet.skip(samples);
  const float end = wet.getCurrentValue();

  const float wetStep = (end - start) / static_cast<float>(samples);
  const float dryStart = 1.0f - start;
  const float dryStep = ((1.0f - end) - dryStart) / static_cast<float>(samples);
  // A block marked clear holds no processed signal worth scaling; only the
  // dry part lands in it.
  const bool processedIsSilent = block.hasBeenCleared();
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    // getWritePointer drops the cleared flag, so the flag has to be read before this call.
    float* out = block.getWritePointer(channel);
    const float* dry = dryBuffer.getReadPointer(channel);
    if (processedIsSilent) {
      for (int i = 0; i < samples; ++i) out[i] = dry[i] * (dryStart + static_cast<float>(i) * dryStep);
    } else {
      for (int i = 0; i < samples; ++i) {
        const float index = static_cast<float>(i);
        out[i] = out[i] * (start + index * wetStep) + dry[i] * (dryStart + index * dryStep);
      }
    }
  }
}
