#pragma once
// The control vocabulary of one lane: the three layouts of its effect stages
// and the stand-alone amount of its two track compressors. Every parameter's
// name is its id; the current value starts at the default. Layouts list their
// parameters in the order the host receives them.
//
// Threads: the JavaScript (message) thread that owns the lane.
#include <juce_core/juce_core.h>

#include "Parameter.h"
#include "ParameterLayout.h"

namespace IDs {
extern const juce::String effect_block_enabled;
extern const juce::String effect_block_effect0;
extern const juce::String effect_block_effect1;
extern const juce::String effect_block_dry_wet;
extern const juce::String effect_block_effect_type;

extern const juce::String production_effects_limiter_enabled;
extern const juce::String production_effects_limiter_attack;
extern const juce::String production_effects_limiter_release;
extern const juce::String production_effects_limiter_knee;
extern const juce::String production_effects_limiter_lookahead;
extern const juce::String production_effects_limiter_soft_clip;
extern const juce::String production_effects_limiter_gain;
extern const juce::String production_effects_limiter_ceiling;
extern const juce::String production_effects_limiter_stereo_link;
extern const juce::String production_effects_limiter_envelope_mode;

extern const juce::String transition_effect_delay_time;
extern const juce::String transition_effect_delay_dry_wet;
}  // namespace IDs

namespace LaneParameters {

// Reverb switch, room size, delay time (s), dry/wet and effect type.
ParameterLayout makeEffectBlockLayout();
// The ten settings of the look-ahead limiter.
ParameterLayout makeProductionEffectsLayout();
// Echo time (s) and wet amount of the transition delay.
ParameterLayout makeTransitionEffectsLayout();
// "track_compressor_amount", 0 to 1, default 0; kept outside every layout.
Parameter makeTrackCompressorAmount();

}  // namespace LaneParameters
