/*
 * Wraps one delay for the lane, checking each block's shape before the delay sees it and starting
 * from the same reset the lane can call later.
 */
#include "TransitionEffects.h"

#include "LaneBlock.h"
#include "LaneParameters.h"
#include "LogStatement.h"

TransitionEffects::TransitionEffects(ParameterLayout& source)
    : layout(&source),
      delay(source.getParameterById(IDs::transition_effect_delay_time),
            source.getParameterById(IDs::transition_effect_delay_dry_wet)) {
  if (delay.delay) delay.delay->skipWhenSilent = false;
  reset();
}

void TransitionEffects::reset() noexcept {
  delay.inputLevel = 1.0f;
  delay.dryLevel = 1.0f;
  delay.feedbackLevel = 0.0f;
  delay.reset();
}

void TransitionEffects::process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead*) noexcept {
  // Returning here also keeps a rejected block out of the delay's line.
  if (!LaneBlock::fits(block)) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Error: EffectBlock - invalid channel or buffer size");
    return;
  }
  delay.process(block);
}
