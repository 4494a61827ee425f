/*
 * Runs the final limiting stage on a stereo block in place. ProductionEffects checks the block's
 * shape and hands it to Limiter, which reads its parameters, sets the smoothers' targets and lets
 * LookAheadLimiter do the sample work. The wet level of bypassMixer doubles as the running flag:
 * near 0 it makes the next enabled block start with a reset.
 */
#include "Limiter.h"

#include <cmath>

#include "LaneBlock.h"
#include "LaneParameters.h"
#include "LogStatement.h"

namespace {

constexpr const char* invalidParameters = "Error: ProductionEffects - internal limiter parameters are invalid";

// Serves the optional parameters only; enabled, gain and ceiling have no fallback and are checked
// by hasRequiredParameters.
float valueOr(const Parameter* parameter, float fallback) noexcept {
  return parameter != nullptr ? parameter->getEffectiveValue() : fallback;
}

}  // namespace

Limiter::Limiter(ParameterLayout& source)
    : layout(&source),
      lookahead(source.getParameterById(IDs::production_effects_limiter_lookahead)),
      attack(source.getParameterById(IDs::production_effects_limiter_attack)),
      release(source.getParameterById(IDs::production_effects_limiter_release)),
      knee(source.getParameterById(IDs::production_effects_limiter_knee)),
      softClip(source.getParameterById(IDs::production_effects_limiter_soft_clip)),
      stereoLink(source.getParameterById(IDs::production_effects_limiter_stereo_link)),
      envelopeMode(source.getParameterById(IDs::production_effects_limiter_envelope_mode)),
      enabled(source.getParameterById(IDs::production_effects_limiter_enabled)),
      gain(source.getParameterById(IDs::production_effects_limiter_gain)),
      ceiling(source.getParameterById(IDs::production_effects_limiter_ceiling)),
      smoothedGain(gain),
      smoothedCeiling(ceiling) {
  smoothedGain.smoothed().reset(gainSteps);
  // Starts at the parameter's value, so the first block does not ramp towards it.
  smoothedGain.smoothed().setCurrentAndTargetValue(smoothedGain.parameterValue());
}

void Limiter::reset() noexcept {
  if (!hasRequiredParameters()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, invalidParameters);
    return;
  }
  lookAhead.reset();
  smoothedGain.smoothed().setCurrentAndTargetValue(smoothedGain.parameterValue());
  smoothedCeiling.smoothed().setCurrentAndTargetValue(smoothedCeiling.parameterValue());
  bypassMixer.setWet(isEnabled() ? 1.0f : 0.0f);
}

int Limiter::getLatencySamples() const noexcept {
  // After re-enabling, this stays 0 until a reset has raised the wet level.
  return isEnabled() && std::abs(getBypassWet()) >= 0.001f ? LookAheadLimiter::latencySamples : 0;
}

void Limiter::process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead*) noexcept {
  if (!hasRequiredParameters()) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, invalidParameters);
    return;
  }
  if (!isEnabled()) {
    // Marks the rings stale: the next enabled block starts from a reset
    // instead of playing out audio from before this pause.
    bypassMixer.setWet(0.0f);
    return;
  }
  if (std::abs(bypassMixer.getCurrentWet()) < 0.001f) reset();

  // Must come before lookAhead.process, which overwrites the block.
  bypassMixer.setDry(block);
  // The fallbacks equal the settings LookAheadLimiter's constructor applies. A missing lookahead
  // gives 6 ms, or 6 * 44100 / 1000 = 264 whole samples. A changed envelope mode clears the rings.
  lookAhead.setParameters(valueOr(knee, 0.0f), valueOr(attack, 0.0f), valueOr(release, 250.0f),
                          valueOr(lookahead, 6.0f), valueOr(softClip, 0.1f), valueOr(stereoLink, 1.0f),
                          valueOr(envelopeMode, 0.0f) != 0.0f);
  // Only the targets move here; lookAhead.process advances the ramps, so a gain change spans 4410
  // samples, ten blocks of 441.
  smoothedGain.setTargetValueToParameterValue();
  smoothedCeiling.setTargetValueToParameterValue();
  lookAhead.process(block.getWritePointer(0), block.getWritePointer(1), block.getNumSamples(), smoothedGain.smoothed(),
                    smoothedCeiling.smoothed());
  bypassMixer.mix(block, 1.0f);
}

void ProductionEffects::process(juce::AudioBuffer<float>& block, const juce::AudioPlayHead* playhead) noexcept {
  // Limiter takes channels 0 and 1 unchecked, so the shape has to be tested first.
  if (!LaneBlock::fits(block)) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Error: ProductionEffects - invalid channel or buffer size");
    return;
  }
  limiter.process(block, playhead);
}
