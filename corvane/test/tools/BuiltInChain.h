#pragma once
// One lane's built-in chain without plug-ins or multi-effects, in the lane's
// order: the two track compressors, the transition delay, the effect block and
// the production limiter, with the lane's own layouts. For the command-line
// driver and the benchmark.
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

#include "Compressor.h"
#include "EffectBlock.h"
#include "LaneParameters.h"
#include "Limiter.h"
#include "TransitionEffects.h"

class BuiltInChain {
 public:
  BuiltInChain();

  enum class Stage { all, compressors, transition, effect, production };
  // "compressors", "transition", "effect" or "production"; throws
  // std::invalid_argument for any other name.
  static Stage stageNamed(const std::string& name);

  // One stereo block of at most 2048 samples, in place, through the whole
  // chain or one stage of it.
  void process(juce::AudioBuffer<float>& block, Stage stage = Stage::all);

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
