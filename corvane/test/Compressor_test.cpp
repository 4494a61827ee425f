/*
 * Checks a compressor at three levels: the per-sample template, the block stage built around it,
 * and the helper that sets a pair of stages from one amount. The template runs sample by sample
 * beside a double-precision model, while the stage is compared with closed-form levels for a
 * constant input. Stage results depend on the blocks processed before, because its mixers and
 * make-up gain ramp across a block, so the tests run settling blocks before they measure. A gain
 * reading of 0 stands for "nothing measured yet", which differs from the gain 1 of an idle
 * compressor.
 */
#include "Compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "LaneDspTestSupport.h"
#include "LogTestSupport.h"

namespace {

using lanetest::blockSize;

// The detector alone, in double precision, for comparison: a peak follower
// with the framework's coefficients and the hard-knee gain.
struct ReferenceDetector {
  // With a 20 ms attack the coefficient is exp(-0.1425 / 20), about 0.9929. A threshold of -20 dB
  // gives 0.1, and ratio 4 gives exponent -0.75, so a settled level of 1.0 gets gain 10^-0.75,
  // about 0.178.
  double attackCoefficient, releaseCoefficient, thresholdGain, exponent;
  double state[2] = {0, 0};
  ReferenceDetector(double attackMs, double releaseMs, double thresholdDb, double ratio)
      : attackCoefficient(std::exp(-2 * M_PI * 1000 / 44100 / attackMs)),
        releaseCoefficient(std::exp(-2 * M_PI * 1000 / 44100 / releaseMs)),
        thresholdGain(std::pow(10.0, thresholdDb / 20)),
        exponent(1 / ratio - 1) {}
  double gain(int c, double x) {
    const double level = std::abs(x);
    // The choice of coefficient compares against the state before this sample's update, and each
    // channel follows its own state.
    const double k = level > state[c] ? attackCoefficient : releaseCoefficient;
    state[c] = level + k * (state[c] - level);
    return state[c] < thresholdGain ? 1.0 : std::pow(state[c] / thresholdGain, exponent);
  }
};

TEST(CorvaneCompressorTemplate, MatchesTheReferenceDetectorAndRecordsTheLastGains) {
  juce::dsp::corvane::Compressor<float> compressor;
  compressor.prepare({44100, blockSize, 2});
  compressor.setAttack(20);
  compressor.setRelease(40);
  compressor.setThreshold(-20);
  compressor.setRatio(4);
  ReferenceDetector reference(20, 40, -20, 4);
  auto signal = lanetest::noise(0.9f);
  double lastGain[2] = {};
  for (int n = 0; n < 4000; ++n)
    for (int c = 0; c < 2; ++c) {
      const float x = signal(c, n);
      // Both detectors carry state, so each must see every sample exactly once and in the same
      // order.
      lastGain[c] = reference.gain(c, x);
      ASSERT_NEAR(compressor.processSample(c, x), x * lastGain[c], 2e-5) << "sample " << n;
    }
  // The one reading covers both channels: it is the smaller gain, meaning the stronger reduction.
  EXPECT_NEAR(compressor.getGainReduction(), std::min(lastGain[0], lastGain[1]), 2e-5);
  EXPECT_LT(compressor.getGainReduction(), 1.0f);
  compressor.reset();
  EXPECT_EQ(compressor.getGainReduction(), 0.0f);
}

TEST(CorvaneCompressorTemplate, RatioOneNeverChangesASampleAndAVeryLowThresholdIsZeroGain) {
  juce::dsp::corvane::Compressor<double> compressor;
  compressor.prepare({44100, blockSize, 2});
  compressor.setThreshold(-60);
  compressor.setRatio(1);
  // Ratio 1 makes the exponent 0 and the gain exactly 1, hence the exact comparison. Alternating
  // channels makes both run, as the reading needs.
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(compressor.processSample(n % 2, 0.8), 0.8);
  EXPECT_EQ(compressor.getGainReduction(), 1.0);
  // Plain conversion would give 1e-10; the expected result is a true zero.
  compressor.setThreshold(-200);
  EXPECT_EQ(compressor.getThresholdGain(), 0.0);
}

TEST(CorvaneCompressorTemplate, BelowTheThresholdTheGainIsExactlyOne) {
  juce::dsp::corvane::Compressor<float> compressor;
  compressor.prepare({44100, blockSize, 2});
  compressor.setThreshold(-6);
  compressor.setRatio(8);
  EXPECT_EQ(compressor.getGainReduction(), 0.0f);
  compressor.processSample(0, 0.1f);
  EXPECT_EQ(compressor.getGainReduction(), 0.0f);  // channel 1 has not run
  // The threshold is about 0.501, and the negative sample counts by its magnitude, 0.2.
  compressor.processSample(1, -0.2f);
  EXPECT_EQ(compressor.getGainReduction(), 1.0f);
}

// A steady block far above the threshold with instant ballistics, so that
// the compressed level is known exactly.
struct StageFixture : ::testing::Test {
  Compressor stage;
  juce::AudioBuffer<float> block = lanetest::makeBlock();
  void SetUp() override {
    stage.enabled = true;
    stage.attack = 0;
    stage.release = 0;
    stage.threshold = -20;
    stage.ratio = 4;
    stage.parallel = 0.5f;
  }
  // Processing is in place, so the block is refilled each time; otherwise the previous output
  // would be compressed again.
  void run(float level) {
    lanetest::fill(block, 0, [level](int, std::int64_t) { return level; });
    stage.process(block);
  }
  // Holds only above the threshold. For 0.5, which is -6.02 dB, the excess of 13.98 dB shrinks to
  // 3.49 dB, giving -16.51 dB or about 0.1495.
  static float compressed(float level) {  // -20 dB + (L + 20) / 4
    return std::pow(10.0f, (-20.0f + (20.0f * std::log10(level) + 20.0f) / 4.0f) / 20.0f);
  }
};

TEST_F(StageFixture, TheFirstBlockFadesFromDryToTheFullResultAndTheNextIsFullThroughout) {
  run(0.5f);
  // About 0.3248. Halfway through the first block, at w = 0.5, the parallel mix is 0.4124 and the
  // bypass fade brings it to 0.4562.
  const float full = 0.5f * compressed(0.5f) + 0.5f * 0.5f;
  for (int i : {0, 1, 1024, 2047}) {
    const float w = static_cast<float>(i) / blockSize;
    // The parallel mixer and the bypass mixer both ramp from 0 across this block.
    const float parallelOut = compressed(0.5f) * (0.5f * w) + 0.5f * (1 - 0.5f * w);
    EXPECT_NEAR(block.getSample(0, i), parallelOut * w + 0.5f * (1 - w), 1e-5f) << i;
  }
  run(0.5f);
  for (int i : {0, 2047}) EXPECT_NEAR(block.getSample(1, i), full, 1e-5f);
}

TEST_F(StageFixture, HalfCompressedHalfDryThenScaledByTheMakeUpRamp) {
  run(0.5f);
  run(0.5f);
  // Set only after two blocks, when both mixers have settled, so that the gain ramp is the only
  // thing moving. The gain applies after the blend: the end value is 0.3248 * 3.981, about 1.293.
  stage.gain = 12;
  run(0.5f);
  const float mixed = 0.5f * compressed(0.5f) + 0.25f;
  const float finalGain = std::pow(10.0f, 0.6f);
  // The 440-step dB ramp ends inside the block; the linear amplitude ramp
  // joins gain 1 at the first sample to 10^0.6 at the block's end.
  for (int i : {0, 1, 100, 1024, 2047}) {
    const float g = 1.0f + static_cast<float>(i) * (finalGain - 1.0f) / blockSize;
    EXPECT_NEAR(block.getSample(0, i), mixed * g, 2e-5f) << i;
  }
  run(0.5f);
  for (int i : {0, 2047}) EXPECT_NEAR(block.getSample(0, i), mixed * finalGain, 2e-5f);
}

TEST_F(StageFixture, DisablingFadesToDryAcrossOneBlockThenLeavesBlocksAndReadingsAlone) {
  run(0.5f);
  run(0.5f);
  const float reading = stage.getGainReduction();
  EXPECT_NEAR(reading, compressed(0.5f) / 0.5f, 1e-5f);
  const float full = 0.5f * compressed(0.5f) + 0.25f;
  // The stage must still be given a block after this for the fade-out to happen. The parallel
  // blend stays at its full setting meanwhile; only the bypass weight falls.
  stage.enabled = false;
  run(0.5f);
  for (int i : {0, 1024, 2047}) {
    const float w = 1.0f - static_cast<float>(i) / blockSize;
    EXPECT_NEAR(block.getSample(0, i), full * w + 0.5f * (1 - w), 1e-5f) << i;
  }
  // Noise would reveal any leftover processing, so the copy taken before must match exactly.
  lanetest::fill(block, 0, lanetest::noise(1.0f));
  const auto before = lanetest::channelsOf(block);
  stage.process(block);
  EXPECT_EQ(lanetest::channelsOf(block), before);
  EXPECT_EQ(stage.getGainReduction(), reading);
  stage.reset();
  EXPECT_EQ(stage.getGainReduction(), 0.0f);
}

using CompressorShape = mixloom::testing::LoggerFileTest;

// Both mixers refuse a short block, so it comes out compressed and scaled by
// the make-up gain, without the parallel blend or the bypass fade.
TEST_F(CompressorShape, AShortBlockIsCompressedButNotBlended) {
  initialize("compressor.log");
  Compressor stage;
  stage.enabled = true;
  stage.attack = 0;
  stage.release = 0;
  stage.threshold = -20;
  stage.ratio = 4;
  stage.gain = 0;
  juce::AudioBuffer<float> block = lanetest::makeBlock(2, 512, 0.5f);
  stage.process(block);
  const float compressed = std::pow(10.0f, (-20.0f + (20.0f * std::log10(0.5f) + 20.0f) / 4.0f) / 20.0f);
  // Expects about 0.1495, where a blended block would hold 0.3248.
  for (int i : {0, 511}) EXPECT_NEAR(block.getSample(1, i), compressed, 1e-6f);
  const mixloom::testing::LineColumns refusal{"ERROR", "main", "DryWetMixer::mix",
                                              "DryWet number of input and output channels/frames does not match."};
  EXPECT_THAT(linesLogged(), ::testing::ElementsAre(refusal, refusal));
}

TEST(TrackCompressors, OneAmountSetsBothStages) {
  Compressor first, second;
  struct Case {
    float amount, ratio1, threshold1, gain1, ratio2;
  };
  // The changing settings are linear in the amount: 0.5 gives ratio 1 + 3 * 0.5 = 2.5, threshold
  // -32 * 0.5 = -16, gain 6 and second ratio 1.25.
  for (const Case& c : {Case{0, 1, 0, 0, 1}, Case{0.5f, 2.5f, -16, 6, 1.25f}, Case{1, 4, -32, 12, 1.5f}}) {
    setTrackCompressorAmount(first, second, c.amount);
    EXPECT_TRUE(first.enabled && second.enabled);
    EXPECT_FLOAT_EQ(first.ratio, c.ratio1);
    EXPECT_FLOAT_EQ(first.threshold, c.threshold1);
    EXPECT_FLOAT_EQ(first.gain, c.gain1);
    EXPECT_FLOAT_EQ(second.ratio, c.ratio2);
    EXPECT_FLOAT_EQ(second.threshold, -3);
    EXPECT_FLOAT_EQ(second.gain, 0);
    EXPECT_FLOAT_EQ(first.parallel, 0.5f);
    EXPECT_FLOAT_EQ(second.parallel, 0.5f);
    EXPECT_FLOAT_EQ(first.attack, 20);
    EXPECT_FLOAT_EQ(second.release, 40);
  }
}

TEST(TrackCompressors, AtAmountZeroTheChainChangesNoSampleLevel) {
  Compressor first, second;
  setTrackCompressorAmount(first, second, 0);
  auto signal = lanetest::noise(1.0f, 3);
  for (int b = 0; b < 4; ++b) {
    juce::AudioBuffer<float> block = lanetest::makeBlock();
    // The offset continues the noise from block to block, so the run covers the fade-in as well as
    // the settled state. Blending equal signals leaves only rounding error.
    lanetest::fill(block, b * blockSize, signal);
    const auto input = lanetest::channelsOf(block);
    first.process(block);
    second.process(block);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < blockSize; ++i) ASSERT_NEAR(block.getSample(c, i), input[c][i], 1e-6f);
  }
}

}  // namespace
