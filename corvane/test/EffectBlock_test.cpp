/*
 * Checks the reverb's gains for a given amount, and what the whole effect block does to audio when
 * it is off, set to delay, partly wet or wrongly set up. Tests write values into a parameter
 * layout that the block was built over, and the block picks them up while processing. Gain changes
 * are ramped, so audio is compared only after some blocks have run. Faulty input is checked by the
 * samples left untouched and by the order of the log lines.
 */
#include "EffectBlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "LaneDspTestSupport.h"
#include "LaneParameters.h"
#include "LogTestSupport.h"

namespace {

using lanetest::blockSize;

TEST(Reverb, GainsFollowTheDryWetAmount) {
  ParameterLayout layout = LaneParameters::makeEffectBlockLayout();
  Reverb reverb(layout);
  const float wetScale = std::pow(10.0f, -0.3f);
  struct Case {
    float amount, size, wetLevel, dryLevel;
  };
  // Wet rises with the amount up to 0.5 and then holds; dry holds at 0.5 up to there and then
  // falls to 0. At 0.75 the wet level is wetScale * 0.5 and the dry level 0.25.
  for (const Case& c : {Case{0, 0, 0, 0.5f}, Case{0.25f, 1, wetScale * 0.25f, 0.5f}, Case{0.5f, 0.5f, wetScale * 0.5f, 0.5f},
                        Case{0.75f, 0, wetScale * 0.5f, 0.25f}, Case{1, 0, wetScale * 0.5f, 0}}) {
    lanetest::set(layout, IDs::effect_block_dry_wet, c.amount);
    lanetest::set(layout, IDs::effect_block_effect0, c.size);
    reverb.updateDspParameters(true);
    const auto& p = reverb.dspParameters;
    EXPECT_FLOAT_EQ(p.wetLevel, c.wetLevel) << c.amount;
    EXPECT_FLOAT_EQ(p.dryLevel, c.dryLevel) << c.amount;
    EXPECT_FLOAT_EQ(p.roomSize, 0.5f + 0.5f * c.size);
    EXPECT_FLOAT_EQ(p.damping, 0.5f);
    EXPECT_FLOAT_EQ(p.width, 0.7f);
    EXPECT_FLOAT_EQ(p.freezeMode, 0.0f);
    // Switched off, the wet level is 0 and the dry level 0.5 whatever the amount. The reference p
    // sees the update without being fetched again.
    reverb.updateDspParameters(false);
    EXPECT_EQ(p.wetLevel, 0.0f);
    EXPECT_EQ(p.dryLevel, 0.5f);
  }
}

struct Block : ::testing::Test {
  // Must stay declared before the effect, which is constructed from it.
  ParameterLayout layout = LaneParameters::makeEffectBlockLayout();
  EffectBlock effect{layout};
  // Runs noise through the block; returns the largest difference between
  // output and input over the last block.
  float lastBlockDeviation(int blocks) {
    // Cleared again for each block, so differences made while the gains still ramp do not reach
    // the result.
    float deviation = 0;
    for (int b = 0; b < blocks; ++b) {
      juce::AudioBuffer<float> block = lanetest::makeBlock();
      lanetest::fill(block, b * blockSize, lanetest::noise(0.8f, 9));
      const auto input = lanetest::channelsOf(block);
      effect.process(block);
      deviation = 0;
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i) deviation = std::max(deviation, std::abs(block.getSample(c, i) - input[c][i]));
    }
    return deviation;
  }
};

TEST_F(Block, DisabledOrDelayTypePassesTheDryAtUnityOnceTheRampsSettle) {
  struct Case {
    float enabled, type;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{0, 1}}) {
    // Drops the state of the previous case, so each one settles from the same start.
    effect.reset();
    lanetest::set(layout, IDs::effect_block_enabled, c.enabled);
    lanetest::set(layout, IDs::effect_block_effect_type, c.type);
    // A running reverb would turn the dry far down at this amount, so an unchanged output shows
    // that the amount has no effect on it here.
    lanetest::set(layout, IDs::effect_block_dry_wet, 0.9f);
    EXPECT_LT(lastBlockDeviation(3), 1e-6f) << c.enabled << " " << c.type;
  }
}

TEST_F(Block, AQuarterWetKeepsTheDryAtUnityAndAddsTheReverb) {
  lanetest::set(layout, IDs::effect_block_enabled, 1);
  lanetest::set(layout, IDs::effect_block_dry_wet, 0.25f);
  EXPECT_GT(lastBlockDeviation(3), 0.01f);
  EXPECT_FLOAT_EQ(effect.reverb.processor.getParameters().wetLevel, std::pow(10.0f, -0.3f) * 0.25f);
  // The framework's reverb doubles its dry level, so 0.5 is unity gain; the impulse below comes
  // out as 1.
  EXPECT_FLOAT_EQ(effect.reverb.processor.getParameters().dryLevel, 0.5f);
  // An impulse shows the dry part: unity at the impulse, the reverb's comb
  // filters answer only later.
  juce::AudioBuffer<float> block = lanetest::makeBlock();
  effect.reset();
  // Silent blocks after the reset give the gains time to settle before the impulse measures the
  // dry part.
  for (int b = 0; b < 2; ++b) {
    block.clear();
    effect.process(block);
  }
  block.clear();
  block.setSample(0, 10, 1.0f);
  effect.process(block);
  EXPECT_FLOAT_EQ(block.getSample(0, 10), 1.0f);
  EXPECT_EQ(block.getSample(1, 10), 0.0f);
}

TEST_F(Block, TheDelayUnitIsBuiltOverTheBlocksTimeAndWet) {
  ASSERT_TRUE(effect.delay.delay);
  // The same parameter objects are compared, not equal values: a later change in the layout is
  // then seen by the delay unit as well.
  EXPECT_EQ(effect.delay.timeParameter, layout.getParameterById(IDs::effect_block_effect1));
  EXPECT_EQ(effect.delay.dryWetParameter, layout.getParameterById(IDs::effect_block_dry_wet));
  EXPECT_TRUE(effect.delay.delay->skipWhenSilent);
}

using BlockLog = mixloom::testing::LoggerFileTest;

TEST_F(BlockLog, WrongShapesAndMissingSwitchesAreLoggedAndLeaveTheBlock) {
  initialize("block.log");
  ParameterLayout layout = LaneParameters::makeEffectBlockLayout();
  EffectBlock effect(layout);
  juce::AudioBuffer<float> mono = lanetest::makeBlock(1, blockSize, 0.5f);
  effect.process(mono);
  EXPECT_EQ(lanetest::peakOf(mono), 0.5f);
  ParameterLayout empty;
  EffectBlock inert(empty);
  juce::AudioBuffer<float> stereo = lanetest::makeBlock(2, blockSize, 0.5f);
  inert.process(stereo);
  EXPECT_EQ(lanetest::peakOf(stereo), 0.5f);
  using mixloom::testing::LineColumns;
  // The order follows the calls: the mono block is refused, then building over the empty layout
  // logs from the delay unit, then processing finds the switches missing.
  EXPECT_THAT(linesLogged(),
              ::testing::ElementsAre(
                  LineColumns{"ERROR", "main", "EffectBlock::process", "Error: EffectBlock - invalid channel or buffer size"},
                  LineColumns{"ERROR", "main", "ParameterDelay::ParameterDelay", "Parameters are invalid"},
                  LineColumns{"ERROR", "main", "EffectBlock::process",
                              "Error: EffectBlock - internal effectblock parameters are invalid"}));
}

}  // namespace
