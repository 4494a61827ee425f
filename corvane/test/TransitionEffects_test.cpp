#include "TransitionEffects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "LaneDspTestSupport.h"
#include "LaneParameters.h"
#include "LogTestSupport.h"

namespace {

using lanetest::blockSize;

struct Echo : ::testing::Test {
  ParameterLayout layout = LaneParameters::makeTransitionEffectsLayout();
  std::unique_ptr<TransitionEffects> stage;

  void build(float seconds) {
    lanetest::set(layout, IDs::transition_effect_delay_time, seconds);
    stage = std::make_unique<TransitionEffects>(layout);
  }
  void wet(float amount) { lanetest::set(layout, IDs::transition_effect_delay_dry_wet, amount); }
  // Runs `blocks` blocks of the signal; returns the output, both channels.
  std::vector<std::vector<float>> run(int blocks, const std::function<float(int, std::int64_t)>& f,
                                      std::int64_t start = 0) {
    std::vector<std::vector<float>> out(2);
    for (int b = 0; b < blocks; ++b) {
      juce::AudioBuffer<float> block = lanetest::makeBlock();
      lanetest::fill(block, start + b * blockSize, f);
      stage->process(block);
      for (int c = 0; c < 2; ++c)
        out[c].insert(out[c].end(), block.getReadPointer(c), block.getReadPointer(c) + blockSize);
    }
    return out;
  }
};

TEST_F(Echo, WithTheWetAmountAtZeroTheOutputIsTheInputExactly) {
  build(2.0f);
  auto signal = lanetest::noise(1.0f, 5);
  const auto out = run(3, signal);
  for (int c = 0; c < 2; ++c)
    for (int n = 0; n < 3 * blockSize; ++n) ASSERT_EQ(out[c][static_cast<size_t>(n)], signal(c, n));
}

// 0.25 s is 11025 samples exactly: each echo is 2 dB (8 dB per second)
// below the one before, and the dry signal is gone within 44 samples.
TEST_F(Echo, RaisingTheWetAmountMutesTheDryAndPlaysDecayingEchoesOfTheRecording) {
  build(0.25f);
  const int spacing = 11025;
  // An impulse on the last sample of the recording, then a steady tone that
  // must vanish from the output.
  auto recording = [](int c, std::int64_t n) { return n == 6 * blockSize - 1 ? (c == 0 ? 1.0f : -0.5f) : 0.0f; };
  run(6, recording);
  wet(1.0f);
  const auto out = run(30, [](int, std::int64_t) { return 0.3f; }, 6 * blockSize);
  const float feedback = std::pow(10.0f, -0.1f);
  for (int k = 1; k <= 5; ++k) {
    const size_t at = static_cast<size_t>(k * spacing - 1);
    EXPECT_NEAR(out[0][at], std::pow(feedback, static_cast<float>(k)), 1e-5f) << "echo " << k;
    EXPECT_NEAR(out[1][at], -0.5f * std::pow(feedback, static_cast<float>(k)), 1e-5f) << "echo " << k;
    EXPECT_NEAR(20 * std::log10(out[0][at]), -2.0f * static_cast<float>(k), 1e-3f);
  }
  // Apart from the echoes of the impulse and of the tone's first 43 samples,
  // recorded while the input gain ramped down, the output is silent.
  for (size_t n = 44; n < out[0].size(); ++n) {
    const size_t sinceEcho = (n + 1) % spacing;
    if (n + 1 >= static_cast<size_t>(spacing) && sinceEcho < 45) continue;
    ASSERT_EQ(out[0][n], 0.0f) << n;
  }
  EXPECT_NE(out[0][10], 0.0f);  // the dry tone is still fading out here
}

TEST_F(Echo, ADelayOfWholeSamplesReturnsTheInputThatManySamplesEarlier) {
  build(0.5f);  // 22050 samples
  run(10, [](int c, std::int64_t n) { return n == 100 ? (c == 0 ? 0.5f : 0.25f) : 0.0f; });
  // Recorded at 100 while dry; heard once the wet is up, 22050 samples after
  // it entered, and again 22050 samples later.
  wet(1.0f);
  const std::int64_t start = 10 * blockSize;
  const auto out = run(12, [](int, std::int64_t) { return 0.0f; }, start);
  const float feedback = std::pow(10.0f, -0.2f);
  for (int k = 1; k <= 2; ++k) {
    const auto at = static_cast<size_t>(100 + k * 22050 - start);
    const float decay = std::pow(feedback, static_cast<float>(k));
    EXPECT_NEAR(out[0][at], 0.5f * decay, 1e-6f) << k;
    EXPECT_NEAR(out[1][at], 0.25f * decay, 1e-6f) << k;
    EXPECT_EQ(out[0][at - 1], 0.0f);
    EXPECT_EQ(out[0][at + 1], 0.0f);
  }
}

// A time of 0 is one sample: the last recorded sample recirculates at once,
// below unity, instead of the line's far end coming back eight seconds on.
TEST_F(Echo, ATimeOfZeroIsOneSampleWithFeedbackBelowOne) {
  build(0.0f);
  EXPECT_LT(ParameterDelay::feedbackForTime(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(ParameterDelay::feedbackForTime(0.0f), std::pow(10.0f, -0.4f / 44100.0f));
  run(1, [](int, std::int64_t n) { return n == blockSize - 1 ? 1.0f : 0.0f; });
  wet(1.0f);
  const auto out = run(1, [](int, std::int64_t) { return 0.0f; }, blockSize);
  const float feedback = ParameterDelay::feedbackForTime(0.0f);
  for (int i : {0, 1, 20, 43, 44, 500, 2047}) {
    const float wetGain = std::min(1.0f, static_cast<float>(i + 1) / 44.0f);
    EXPECT_NEAR(out[0][static_cast<size_t>(i)], std::pow(feedback, static_cast<float>(i + 1)) * wetGain, 2e-4f) << i;
  }
  for (float sample : out[0]) ASSERT_LT(sample, 1.0f);
}

TEST_F(Echo, TheLineHoldsTheTimeParametersMaximumAndTheTimeIsClampedToIt) {
  build(2.0f);
  ASSERT_TRUE(stage->delay.delay);
  EXPECT_EQ(stage->delay.delay->getMaxDelaySamples(), 352800);
  lanetest::set(layout, IDs::transition_effect_delay_time, 100.0f);
  stage->reset();
  EXPECT_FLOAT_EQ(stage->delay.delay->delayTime.getCurrentValue(), 352800.0f);
}

using EchoLog = mixloom::testing::LoggerFileTest;

TEST_F(EchoLog, RefusesOtherShapesButTakesShortStereoBlocks) {
  initialize("echo.log");
  ParameterLayout layout = LaneParameters::makeTransitionEffectsLayout();
  TransitionEffects stage(layout);
  for (auto shape : {std::pair{1, blockSize}, std::pair{2, blockSize + 1}}) {
    juce::AudioBuffer<float> block = lanetest::makeBlock(shape.first, shape.second, 0.5f);
    stage.process(block);
    EXPECT_EQ(lanetest::peakOf(block), 0.5f);
  }
  juce::AudioBuffer<float> shortBlock = lanetest::makeBlock(2, 512, 0.5f);
  stage.process(shortBlock);
  const mixloom::testing::LineColumns refusal{"ERROR", "main", "TransitionEffects::process",
                                              "Error: EffectBlock - invalid channel or buffer size"};
  EXPECT_THAT(linesLogged(), ::testing::ElementsAre(refusal, refusal));
}

TEST_F(EchoLog, WithoutItsParametersTheDelayIsNotBuiltAndPassesTheBlock) {
  initialize("echo-missing.log");
  ParameterLayout empty;
  TransitionEffects stage(empty);
  EXPECT_FALSE(stage.delay.delay);
  juce::AudioBuffer<float> block = lanetest::makeBlock(2, blockSize, 0.5f);
  stage.process(block);
  EXPECT_EQ(lanetest::peakOf(block), 0.5f);
  EXPECT_THAT(linesLogged(), ::testing::ElementsAre(mixloom::testing::LineColumns{
                                 "ERROR", "main", "ParameterDelay::ParameterDelay", "Parameters are invalid"}));
}

}  // namespace
