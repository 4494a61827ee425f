/*
 * Pins down the parameter layouts that LaneParameters builds: ids, ranges, defaults, centres,
 * options and order. Each layout test passes a built layout and a table of expected rows to one
 * shared checker, which compares them position by position, so moving a parameter fails just as
 * changing one does. The last test writes raw values into parameters and checks what they read
 * back as.
 */
#include "LaneParameters.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// One expected parameter. The tables fill it by position, so the field order here must match the
// order of values in every row.
struct Row {
  const char* id;
  ParameterType type;
  float min, max, defaultValue;
  std::optional<float> centre;
  std::vector<const char*> options;
};

// Compares by index, so the size check must come first: on a mismatch the ASSERT returns from this
// helper before a shorter list could be indexed past its end.
void expectLayout(const ParameterLayout& layout, const std::vector<Row>& rows) {
  const auto& parameters = layout.getParameters();
  ASSERT_EQ(parameters.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Parameter& p = *parameters[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(p.id, row.id);
    EXPECT_EQ(p.name, row.id);
    EXPECT_EQ(p.type, row.type);
    EXPECT_FLOAT_EQ(p.min, row.min);
    EXPECT_FLOAT_EQ(p.max, row.max);
    EXPECT_FLOAT_EQ(p.defaultValue, row.defaultValue);
    // A new parameter holds its default unclamped; the knee row expects 0 although its minimum is
    // 0.001.
    EXPECT_FLOAT_EQ(p.value, row.defaultValue);
    EXPECT_EQ(p.centerValue, row.centre);
    // The actual count is an int, so the expected size_t is cast to keep the comparison signed. It
    // also guards the indexing below.
    ASSERT_EQ(p.options.size(), static_cast<int>(row.options.size()));
    for (size_t o = 0; o < row.options.size(); ++o) EXPECT_EQ(p.options[static_cast<int>(o)], row.options[o]);
    EXPECT_EQ(p.processorParameter, nullptr);
    EXPECT_FALSE(p.numSteps.has_value());
  }
}

using T = ParameterType;

TEST(LaneParameters, EffectBlockLayoutInOrderWithItsDefaults) {
  expectLayout(LaneParameters::makeEffectBlockLayout(),
               {{"effect_block_enabled", T::toggle, 0, 1, 0, std::nullopt, {}},
                {"effect_block_effect0", T::continuous, 0, 1, 0.5f, std::nullopt, {}},
                {"effect_block_effect1", T::continuous, 0, 8, 2, 2.0f, {}},
                {"effect_block_dry_wet", T::continuous, 0, 1, 0.5f, std::nullopt, {}},
                {"effect_block_effect_type", T::choice, 0, 1, 0, std::nullopt, {"Reverb", "Delay"}}});
}

TEST(LaneParameters, ProductionEffectsLayoutInOrderWithItsDefaults) {
  expectLayout(LaneParameters::makeProductionEffectsLayout(),
               {{"production_effects_limiter_enabled", T::toggle, 0, 1, 0, std::nullopt, {}},
                {"production_effects_limiter_attack", T::continuous, 0, 100, 0, std::nullopt, {}},
                {"production_effects_limiter_release", T::continuous, 0, 500, 275, std::nullopt, {}},
                {"production_effects_limiter_knee", T::continuous, 0.001f, 6, 0, std::nullopt, {}},
                {"production_effects_limiter_lookahead", T::continuous, 0, 16, 13, std::nullopt, {}},
                {"production_effects_limiter_soft_clip", T::continuous, 0, 1, 0, std::nullopt, {}},
                {"production_effects_limiter_gain", T::continuous, -24, 24, 0, std::nullopt, {}},
                {"production_effects_limiter_ceiling", T::continuous, -24, 0, -0.2f, std::nullopt, {}},
                {"production_effects_limiter_stereo_link", T::continuous, 0, 1, 0.6f, std::nullopt, {}},
                {"production_effects_limiter_envelope_mode", T::toggle, 0, 1, 0, std::nullopt, {}}});
}

TEST(LaneParameters, TransitionLayoutAndTheCompressorAmount) {
  expectLayout(LaneParameters::makeTransitionEffectsLayout(),
               {{"transition_effect_delay_time", T::continuous, 0, 8, 2, 2.0f, {}},
                {"transition_effect_delay_dry_wet", T::continuous, 0, 1, 0, std::nullopt, {}}});
  // A single parameter is wrapped in its own layout so that the same checker can be used.
  ParameterLayout amountOnly;
  amountOnly.addParameter(LaneParameters::makeTrackCompressorAmount());
  expectLayout(amountOnly, {{"track_compressor_amount", T::continuous, 0, 1, 0, std::nullopt, {}}});
}

TEST(LaneParameters, IdsHoldTheirOwnNames) {
  EXPECT_EQ(IDs::effect_block_dry_wet, "effect_block_dry_wet");
  EXPECT_EQ(IDs::production_effects_limiter_envelope_mode, "production_effects_limiter_envelope_mode");
  EXPECT_EQ(IDs::transition_effect_delay_time, "transition_effect_delay_time");
}

TEST(LaneParameters, ReadingRulesOfTheLaneParameters) {
  ParameterLayout effectBlock = LaneParameters::makeEffectBlockLayout();
  ParameterLayout production = LaneParameters::makeProductionEffectsLayout();
  // The knee's default lies below its minimum: reported as 0, read as 0.001.
  EXPECT_FLOAT_EQ(production.getParameterById(IDs::production_effects_limiter_knee)->getEffectiveValue(), 0.001f);
  // The id is held by reference, which works because the IDs strings outlive the loop.
  struct Case {
    const juce::String& id;
    float stored, read;
  };
  // A choice drops the fraction, so 0.7 still reads as option 0, while a toggle switches on at
  // exactly 0.5 and 0.49 stays off.
  for (const Case& c : {Case{IDs::effect_block_effect_type, 0.7f, 0.0f}, Case{IDs::effect_block_effect_type, 1.0f, 1.0f},
                        Case{IDs::effect_block_enabled, 0.49f, 0.0f}, Case{IDs::effect_block_enabled, 0.5f, 1.0f}}) {
    Parameter* p = effectBlock.getParameterById(c.id);
    p->value = c.stored;
    // Exact equality is meant here: these readings must be whole numbers, not merely close to
    // them.
    EXPECT_EQ(p->getEffectiveValue(), c.read) << c.id << " at " << c.stored;
  }
}

}  // namespace
