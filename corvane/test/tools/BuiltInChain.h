#pragma once
// One lane's built-in chain without plug-ins or multi-effects, in the lane's
// order: the two track compressors, the transition delay, the effect block and
// the production limiter, with the lane's own layouts. For the command-line
// driver and the benchmark.
#include <juce_audio_basics/juce_audio_basics.h>

#include "Compressor.h"
#include "EffectBlock.h"
#include "LaneParameters.h"
#include "Limiter.h"
#include "TransitionEffects.h"

class BuiltInChain {
 public:
  BuiltInChain();

  // One stereo block of at most 2048 samples, in place.
  void process(juce::AudioBuffer<float>& block);

  void setParameter(const juce::String& id, float value);

  Parameter trackCompressorAmount = LaneParameters::makeTrackCompressorAmount();
  ParameterLayout transitionEffectsLayout = LaneParameters::makeTransitionEffectsLayout();
  ParameterLayout effectBlockLayout = LaneParameters::makeEffectBlockLayout();
  ParameterLayout productionEffectsLayout = LaneParameters::makeProductionEffectsLayout();
  Compressor trackCompressor1, trackCompressor2;
  TransitionEffects transitionEffects{transitionEffectsLayout};
  EffectBlock effectBlock{effectBlockLayout};
  ProductionEffects productionEffects{productionEffectsLayout};
};
