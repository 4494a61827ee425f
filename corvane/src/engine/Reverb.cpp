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
}
