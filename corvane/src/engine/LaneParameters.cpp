/*
 * Defines the parameter ids of a lane and builds the layouts that use them. Each make function
 * returns a fresh layout by value, and units such as EffectBlock then find their parameters in it
 * by id. The ids are global strings built during static initialisation, so a layout must not be
 * made from another file's static initialiser.
 */
#include "LaneParameters.h"

// Makes the variable's name its text as well, so the two cannot drift apart. The extern
// declarations in the header give these const strings external linkage.
#define MIXLOOM_LANE_ID(name) const juce::String name{#name}

namespace IDs {
MIXLOOM_LANE_ID(effect_block_enabled);
MIXLOOM_LANE_ID(effect_block_effect0);
MIXLOOM_LANE_ID(effect_block_effect1);
MIXLOOM_LANE_ID(effect_block_dry_wet);
MIXLOOM_LANE_ID(effect_block_effect_type);

MIXLOOM_LANE_ID(production_effects_limiter_enabled);
MIXLOOM_LANE_ID(production_effects_limiter_attack);
MIXLOOM_LANE_ID(production_effects_limiter_release);
MIXLOOM_LANE_ID(production_effects_limiter_knee);
MIXLOOM_LANE_ID(production_effects_limiter_lookahead);
MIXLOOM_LANE_ID(production_effects_limiter_soft_clip);
MIXLOOM_LANE_ID(production_effects_limiter_gain);
MIXLOOM_LANE_ID(production_effects_limiter_ceiling);
MIXLOOM_LANE_ID(production_effects_limiter_stereo_link);
MIXLOOM_LANE_ID(production_effects_limiter_envelope_mode);

MIXLOOM_LANE_ID(transition_effect_delay_time);
MIXLOOM_LANE_ID(transition_effect_delay_dry_wet);
}  // namespace IDs

#undef MIXLOOM_LANE_ID

namespace LaneParameters {

namespace {
using T = ParameterType;
}

ParameterLayout makeEffectBlockLayout() {
  ParameterLayout layout;
  // After id and type come minimum, maximum and default.
  layout.addParameter({IDs::effect_block_enabled, T::toggle, 0.0f, 1.0f, 0.0f});
  layout.addParameter({IDs::effect_block_effect0, T::continuous, 0.0f, 1.0f, 0.5f});
  layout.addParameter({IDs::effect_block_effect1, T::continuous, 0.0f, 8.0f, 2.0f, 2.0f});
  layout.addParameter({IDs::effect_block_dry_wet, T::continuous, 0.0f, 1.0f, 0.5f});
  // The nullopt leaves the optional sixth value empty so that the names can follow. Their order
  // matters: EffectBlock runs the reverb for index 0.
  layout.addParameter({IDs::effect_block_effect_type, T::choice, 0.0f, 1.0f, 0.0f, std::nullopt,
                       juce::StringArray{"Reverb", "Delay"}});
  return layout;
}

ParameterLayout makeProductionEffectsLayout() {
  ParameterLayout layout;
  layout.addParameter({IDs::production_effects_limiter_enabled, T::toggle, 0.0f, 1.0f, 0.0f});
  layout.addParameter({IDs::production_effects_limiter_attack, T::continuous, 0.0f, 100.0f, 0.0f});
  layout.addParameter({IDs::production_effects_limiter_release, T::continuous, 0.0f, 500.0f, 275.0f});
  // The default lies below the minimum on purpose: the host sees 0, the
  // limiter reads 0.001 until a value is set.
  layout.addParameter({IDs::production_effects_limiter_knee, T::continuous, 0.001f, 6.0f, 0.0f});
  layout.addParameter({IDs::production_effects_limiter_lookahead, T::continuous, 0.0f, 16.0f, 13.0f});
  layout.addParameter({IDs::production_effects_limiter_soft_clip, T::continuous, 0.0f, 1.0f, 0.0f});
  layout.addParameter({IDs::production_effects_limiter_gain, T::continuous, -24.0f, 24.0f, 0.0f});
  layout.addParameter({IDs::production_effects_limiter_ceiling, T::continuous, -24.0f, 0.0f, -0.2f});
  layout.addParameter({IDs::production_effects_limiter_stereo_link, T::continuous, 0.0f, 1.0f, 0.6f});
  layout.addParameter({IDs::production_effects_limiter_envelope_mode, T::toggle, 0.0f, 1.0f, 0.0f});
  return layout;
}

ParameterLayout makeTransitionEffectsLayout() {
  ParameterLayout layout;
  layout.addParameter({IDs::transition_effect_delay_time, T::continuous, 0.0f, 8.0f, 2.0f, 2.0f});
  // Starts at 0, unlike effect_block_dry_wet, which starts at 0.5.
  layout.addParameter({IDs::transition_effect_delay_dry_wet, T::continuous, 0.0f, 1.0f, 0.0f});
  return layout;
}

Parameter makeTrackCompressorAmount() {
  // At the default 0 both track compressors get ratio 1 and the first no make-up gain; at 1 the
  // first reaches ratio 4, threshold -32 dB and make-up 12 dB.
  return {"track_compressor_amount", T::continuous, 0.0f, 1.0f, 0.0f};
}

}  // namespace LaneParameters
