/*
 * Runs one lane block through the reverb, steered by two switch parameters. The constructor looks
 * the parameters up once and keeps the pointers; process checks them and the block's shape before
 * touching any audio.
 */
#include "EffectBlock.h"

#include "LaneBlock.h"
#include "LaneParameters.h"
#include "LogStatement.h"

EffectBlock::EffectBlock(ParameterLayout& source)
    : layout(&source),
      enabledParameter(source.getParameterById(IDs::effect_block_enabled)),
      typeParameter(source.getParameterById(IDs::effect_block_effect_type)),
      reverb(source),
      delay(source.getParameterById(IDs::effect_block_effect1), source.getParameterById(IDs::effect_block_dry_wet)) {}

void EffectBlock::reset() noexcept {
  delay.reset();
  reverb.reset();
}

void EffectBlock::process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead*) noexcept {
  if (enabledParameter == nullptr || typeParameter == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Error: EffectBlock - internal effectblock parameters are invalid");
    return;
  }
  if (!LaneBlock::fits(block)) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Error: EffectBlock - invalid channel or buffer size");
    return;
  }
  const bool enabled = enabledParameter->getEffectiveValue() != 0.0f;
  const int type = static_cast<int>(typeParameter->getEffectiveValue());
  // The reverb is called even when off, with the flag false, because it has to keep fading and
  // being fed. The cast above truncates, so a type of 0.9 would still count as 0.
  reverb.process(block.getWritePointer(0), block.getWritePointer(1), block.getNumSamples(), enabled && type == 0);
}
