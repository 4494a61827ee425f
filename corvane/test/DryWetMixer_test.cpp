/*
 * Checks how the dry and processed signals are weighted across a block, and how a parameter's
 * value is smoothed. The mixer takes its dry copy first and then mixes over the processed block in
 * place, moving linearly from the wet weight it last held to the one requested. Constant inputs
 * turn each output sample into a direct reading of that weight. Wrong block shapes and a null
 * parameter are checked through the log and the values left behind.
 */
#include "DryWetMixer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LaneDspTestSupport.h"
#include "LogTestSupport.h"
#include "SmoothedParameter.h"

namespace {

using lanetest::blockSize;
using mixloom::testing::LineColumns;
using ::testing::ElementsAre;

// Dry 1 on the left and -0.5 on the right, processed 0.25 and 2: every output
// sample then names the two weights.
struct MixerRamp : ::testing::Test {
  DryWetMixer mixer;
  juce::AudioBuffer<float> block = lanetest::makeBlock();

  // The dry copy must be handed over before the block is refilled and mixed. The mixer keeps its
  // weight between calls, so a second call ramps from where the first ended.
  void mixOnce(float wet) {
    juce::AudioBuffer<float> dry = lanetest::makeBlock();
    lanetest::fill(dry, 0, [](int c, std::int64_t) { return c == 0 ? 1.0f : -0.5f; });
    mixer.setDry(dry);
    lanetest::fill(block, 0, [](int c, std::int64_t) { return c == 0 ? 0.25f : 2.0f; });
    mixer.mix(block, wet);
  }
  // The left output is 1 - 0.75w and the right 2.5w - 0.5, so a weight of 0.5 gives 0.625 and
  // 0.75. Swapped channels or a wrong weight therefore show up.
  float expected(int c, float wetWeight) const {
    return c == 0 ? 0.25f * wetWeight + 1.0f * (1.0f - wetWeight) : 2.0f * wetWeight - 0.5f * (1.0f - wetWeight);
  }
};

TEST_F(MixerRamp, ANewMixerRampsFromDryToWetAcrossTheFirstBlockThenStaysWet) {
  mixOnce(1.0f);
  // The weight at sample i is i / 2048, so 1024 reads 0.5 and 2047 just under 1. A ramp of 440
  // steps would already read 1 at sample 440, where this one is at about 0.215.
  for (int i : {0, 1, 439, 440, 1024, 2047}) {
    const float w = static_cast<float>(i) / blockSize;
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(block.getSample(c, i), expected(c, w), 1e-6f) << "sample " << i;
  }
  mixOnce(1.0f);
  for (int i : {0, 1000, 2047})
    for (int c = 0; c < 2; ++c) EXPECT_FLOAT_EQ(block.getSample(c, i), expected(c, 1.0f));
}

TEST_F(MixerRamp, AChangeOfWetIsJoinedLinearlyFromTheOldToTheNewValue) {
  // Sets the weight the next ramp starts from. Going to 0.7, sample 512 has 0.2 + 0.5 * 0.25 =
  // 0.325, and 0.7 itself is reached only after the last sample.
  mixer.setWet(0.2f);
  mixOnce(0.7f);
  for (int i : {0, 512, 2047}) {
    const float w = 0.2f + 0.5f * static_cast<float>(i) / blockSize;
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(block.getSample(c, i), expected(c, w), 1e-6f);
  }
  EXPECT_FLOAT_EQ(mixer.getCurrentWet(), 0.7f);
}

using MixerShape = mixloom::testing::LoggerFileTest;

TEST_F(MixerShape, RefusesMonoAndShortBlocksAndLeavesThemUnchanged) {
  initialize("mixer.log");
  DryWetMixer mixer;
  for (auto shape : {std::pair{1, blockSize}, std::pair{2, 1024}}) {
    juce::AudioBuffer<float> block = lanetest::makeBlock(shape.first, shape.second, 0.3f);
    // The dry copy comes from the same block, so the two shapes agree with each other and the
    // block is still refused.
    mixer.setDry(block);
    mixer.mix(block, 1.0f);
    EXPECT_EQ(lanetest::peakOf(block), 0.3f);
    for (int c = 0; c < block.getNumChannels(); ++c)
      for (int i = 0; i < block.getNumSamples(); ++i) ASSERT_EQ(block.getSample(c, i), 0.3f);
  }
  const LineColumns refusal{"ERROR", "main", "DryWetMixer::mix",
                            "DryWet number of input and output channels/frames does not match."};
  EXPECT_THAT(linesLogged(), ElementsAre(refusal, refusal));
  // A refused mix leaves the weight at its starting 0 although 1 was requested.
  EXPECT_FLOAT_EQ(mixer.getCurrentWet(), 0.0f);
}

using SmoothedParameterLog = mixloom::testing::LoggerFileTest;

TEST_F(SmoothedParameterLog, WithoutAParameterItLogsAndHoldsZero) {
  initialize("smoothed.log");
  SmoothedParameter smoothed(nullptr);
  EXPECT_EQ(smoothed.setTargetValueToParameterValue(), 0.0f);
  EXPECT_EQ(smoothed.smoothed().getCurrentValue(), 0.0f);
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", "SmoothedParameter::SmoothedParameter",
                                                     "Error: invalid parameter supplied to SmoothedParameter"}));
}

TEST(SmoothedParameter, StartsAtTheParameterAndRampsToItsReadingIn440Steps) {
  Parameter gain("gain", ParameterType::continuous, -24, 24, 6);
  SmoothedParameter smoothed(&gain);
  EXPECT_EQ(smoothed.smoothed().getCurrentValue(), 6.0f);
  gain.value = 30.0f;  // read clamped to 24
  EXPECT_EQ(smoothed.setTargetValueToParameterValue(), 24.0f);
  EXPECT_FLOAT_EQ(smoothed.smoothed().getNextValue(), 6.0f + 18.0f / 440.0f);
  // One step was taken above, so this makes 439 of 440: the value is 6 + 18 * 439 / 440, about
  // 23.96. The next step lands on 24.
  smoothed.smoothed().skip(438);
  EXPECT_LT(smoothed.smoothed().getCurrentValue(), 24.0f);
  EXPECT_FLOAT_EQ(smoothed.smoothed().getNextValue(), 24.0f);
  // Setting the same target again does not restart the ramp.
  gain.value = 24.0f;
  smoothed.setTargetValueToParameterValue();
  EXPECT_FALSE(smoothed.smoothed().isSmoothing());
}

}  // namespace
