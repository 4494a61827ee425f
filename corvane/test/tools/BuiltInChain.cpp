/*
 * Takes a block through the lane's stages in place and in a fixed order, so each stage works on
 * what the one before left; choosing a single stage skips the others. Parameters are set by id
 * between blocks.
 */
#include "BuiltInChain.h"

#include <stdexcept>

BuiltInChain::BuiltInChain() {
  effectBlock.reset();
  productionEffects.limiter.reset();
}

// "all" is not accepted here; it is only the default of process.
BuiltInChain::Stage BuiltInChain::stageNamed(const std::string& name) {
  if (name == "compressors") return Stage::compressors;
  if (name == "transition") return Stage::transition;
  if (name == "effect") return Stage::effect;
  if (name == "production") return Stage::production;
  throw std::invalid_argument("no stage " + name);
}

void BuiltInChain::process(juce::AudioBuffer<float>& block, Stage stage) {
  const auto runs = [stage](Stage one) { return stage == Stage::all || stage == one; };
  if (runs(Stage::compressors)) {
    // Applied again for each block, so a changed amount counts from the next call.
    setTrackCompressorAmount(trackCompressor1, trackCompressor2, trackCompressorAmount.getEffectiveValue());
    Compressor::processBoth(trackCompressor1, trackCompressor2, block);
  }
  if (runs(Stage::transition)) transitionEffects.process(block);
  if (runs(Stage::effect)) effectBlock.process(block);
  if (runs(Stage::production)) productionEffects.process(block);
}

void BuiltInChain::setParameter(const juce::String& id, float value) {
  if (id == trackCompressorAmount.id) {
    trackCompressorAmount.value = value;
    return;
  }
  // The first layout that knows the id takes the value, stored as given.
  for (ParameterLayout* layout : {&transitionEffectsLayout, &effectBlockLayout, &productionEffectsLayout})
    if (Parameter* parameter = layout->getParameterById(id)) {
      parameter->value = value;
      return;
    }
  throw std::invalid_argument("no lane parameter " + id.toStdString());
}
