#include "BuiltInChain.h"

#include <stdexcept>

BuiltInChain::BuiltInChain() {
  effectBlock.reset();
  productionEffects.limiter.reset();
}

void BuiltInChain::process(juce::AudioBuffer<float>& block) {
  setTrackCompressorAmount(trackCompressor1, trackCompressor2, trackCompressorAmount.getEffectiveValue());
  trackCompressor1.process(block);
  trackCompressor2.process(block);
  transitionEffects.process(block);
  effectBlock.process(block);
  productionEffects.process(block);
}

void BuiltInChain::setParameter(const juce::String& id, float value) {
  if (id == trackCompressorAmount.id) {
    trackCompressorAmount.value = value;
    return;
  }
  for (ParameterLayout* layout : {&transitionEffectsLayout, &effectBlockLayout, &productionEffectsLayout})
    if (Parameter* parameter = layout->getParameterById(id)) {
      parameter->value = value;
      return;
    }
  throw std::invalid_argument("no lane parameter " + id.toStdString());
}
