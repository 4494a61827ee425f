// Stages that are off and idle are not run: each skip must give the output
// and leave the state that running the stage would have, which is checked
// here against the framework's own units run the full way (its ballistics
// filter, delay line and reverb).
#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <vector>

#include "Compressor.h"
#include "EchoLine.h"
#include "EffectBlock.h"
#include "LaneDspTestSupport.h"
#include "LaneParameters.h"
#include "PeakFollower.h"
#include "TransitionEffects.h"

namespace {

using lanetest::blockSize;

TEST(PeakFollower, FollowsTheFrameworkBallisticsFilterBitForBit) {
  // Attack and release times as the compressors and the limiter set them,
  // 0 ms (a coefficient of 0) among them.
  const struct {
    float attack, release;
  } times[] = {{20, 40}, {0, 250}, {60, 137.5f}, {0.0005f, 0.5f}};
  auto signal = lanetest::noise(0.8f, 7);
  for (const auto& t : times) {
    juce::dsp::BallisticsFilter<float> framework;
    framework.setLevelCalculationType(juce::dsp::BallisticsFilterLevelCalculationType::peak);
    framework.prepare({44100, blockSize, 2});
    framework.setAttackTime(t.attack);
    framework.setReleaseTime(t.release);
    PeakFollower<float> ours;
    ours.prepare(44100);
    ours.setAttackTime(t.attack);
    ours.setReleaseTime(t.release);
    for (int n = 0; n < 6000; ++n)
      for (int c = 0; c < 2; ++c) {
        // A rest of silence every so often so that the release runs too.
        const float x = (n / 700) % 2 == 0 ? signal(c, n) : 0.0f;
        ASSERT_EQ(ours.processSample(c, x), framework.processSample(c, x)) << t.attack << " ms, sample " << n;
      }
  }
}

TEST(PeakFollower, TwoAdvancedSideBySideEndWhereEachAdvancedAloneEnds) {
  const struct {
    float attack, release;
  } times[] = {{20, 40}, {0, 250}, {60, 137.5f}, {0.0005f, 0.5f}};
  auto signal = lanetest::noise(0.8f, 13);
  for (size_t t = 0; t < std::size(times); ++t) {
    const auto& other = times[(t + 1) % std::size(times)];
    PeakFollower<float> a, b, aloneA, aloneB;
    for (auto* follower : {&a, &aloneA}) {
      follower->prepare(44100);
      follower->setAttackTime(times[t].attack);
      follower->setReleaseTime(times[t].release);
    }
    for (auto* follower : {&b, &aloneB}) {
      follower->prepare(44100);
      follower->setAttackTime(other.attack);
      follower->setReleaseTime(other.release);
    }
    std::int64_t n = 0;
    for (const int length : {1, 7, 2048, 333, 2048, 0, 1500}) {
      std::vector<float> x0(static_cast<size_t>(length)), x1(static_cast<size_t>(length));
      for (int i = 0; i < length; ++i, ++n) {
        // Rests of silence so that the release runs too.
        const bool rest = (n / 700) % 3 == 2;
        x0[static_cast<size_t>(i)] = rest ? 0.0f : signal(0, n);
        x1[static_cast<size_t>(i)] = rest ? 0.0f : signal(1, n);
      }
      PeakFollower<float>::advanceBoth(a, b, x0.data(), x1.data(), length);
      aloneA.advance(x0.data(), x1.data(), length);
      aloneB.advance(x0.data(), x1.data(), length);
      for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(a.getState(c), aloneA.getState(c)) << t << " channel " << c << " after " << n;
        ASSERT_EQ(b.getState(c), aloneB.getState(c)) << t << " channel " << c << " after " << n;
      }
    }
    EXPECT_GT(a.getState(0), 0.0f);
  }
}

// Blocks of noise whose level changes from block to block.
juce::AudioBuffer<float> noiseBlock(int index) {
  auto block = lanetest::makeBlock();
  auto signal = lanetest::noise(0.1f + 0.15f * static_cast<float>(index % 5), 3);
  lanetest::fill(block, static_cast<std::int64_t>(index) * blockSize, signal);
  return block;
}

// Stage by stage, and both at once through processBoth (where a shadow of
// the first stage shows what the second was given).
class CompressorIdleBoth : public ::testing::TestWithParam<bool> {};

TEST_P(CompressorIdleBoth, AtAmountZeroTheStagesGiveBackTheInputAndTheirDetectorsKeepUp) {
  const bool together = GetParam();
  Compressor first, second, shadow, spare;
  // Detectors run sample by sample on what each stage was given, at a ratio
  // that keeps them on the full path; their followers do not depend on it.
  juce::dsp::corvane::Compressor<float> detectors[2];
  for (auto& detector : detectors) {
    detector.prepare({44100, blockSize, 2});
    detector.setAttack(20);
    detector.setRelease(40);
    detector.setThreshold(-60);
    detector.setRatio(4);
  }
  const auto feed = [](juce::dsp::corvane::Compressor<float>& detector, const std::vector<std::vector<float>>& seen) {
    for (int i = 0; i < blockSize; ++i)
      for (int c = 0; c < 2; ++c) detector.processSample(c, seen[static_cast<size_t>(c)][static_cast<size_t>(i)]);
  };
  for (int b = 0; b < 12; ++b) {
    auto block = noiseBlock(b);
    const auto input = lanetest::channelsOf(block);
    setTrackCompressorAmount(first, second, 0.0f);
    std::vector<std::vector<float>> between;
    if (together) {
      setTrackCompressorAmount(shadow, spare, 0.0f);
      auto copy = lanetest::channelsOf(block);
      juce::AudioBuffer<float> shadowBlock = lanetest::makeBlock();
      for (int c = 0; c < 2; ++c)
        std::copy(copy[static_cast<size_t>(c)].begin(), copy[static_cast<size_t>(c)].end(),
                  shadowBlock.getWritePointer(c));
      shadow.process(shadowBlock);
      between = lanetest::channelsOf(shadowBlock);
      Compressor::processBoth(first, second, block);
    } else {
      first.process(block);
      between = lanetest::channelsOf(block);
      second.process(block);
    }
    feed(detectors[0], input);
    feed(detectors[1], between);
    // The first block fades the stages in from their construction; from the
    // second on they are transparent.
    if (b >= 1) {
      EXPECT_TRUE(first.isTransparentFor(block) && second.isTransparentFor(block)) << "block " << b;
      EXPECT_EQ(lanetest::channelsOf(block), input) << "block " << b;
    }
    EXPECT_EQ(first.getGainReduction(), 1.0f);
    EXPECT_EQ(second.getGainReduction(), 1.0f);
  }
  // A ratio above 1 from here on starts from the level the signal has: the
  // same gain as a detector that ran the whole time.
  Compressor* stages[2] = {&first, &second};
  for (int s = 0; s < 2; ++s) {
    stages[s]->compressor.setThreshold(-60);
    stages[s]->compressor.setRatio(4);
    EXPECT_EQ(stages[s]->compressor.processSample(0, 0.3f), detectors[s].processSample(0, 0.3f)) << s;
    EXPECT_EQ(stages[s]->compressor.processSample(1, -0.2f), detectors[s].processSample(1, -0.2f)) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(CompressorIdle, CompressorIdleBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Together" : "StageByStage";
                         });

TEST(CompressorIdle, AnyAmountAboveZeroRunsTheStage) {
  Compressor first, second;
  for (int b = 0; b < 3; ++b) {
    auto block = noiseBlock(b);
    setTrackCompressorAmount(first, second, 0.01f);
    first.process(block);
    second.process(block);
  }
  auto block = noiseBlock(3);
  EXPECT_FALSE(first.isTransparentFor(block));
  EXPECT_FALSE(second.isTransparentFor(block));
}

// The delay line against the framework's, with the lane's call pattern:
// for each sample a delay, then per channel a read and a write.
TEST(EchoLine, ReadsAndWritesAsTheFrameworkDelayLineAndRecordsAsWritesWould) {
  constexpr int longest = 5000;
  juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> framework(longest);
  framework.prepare({44100, blockSize, 2});
  EchoLine ours(longest);
  ASSERT_EQ(ours.getMaximumDelayInSamples(), framework.getMaximumDelayInSamples());
  auto signal = lanetest::noise(0.5f, 11);
  juce::Random random(5);
  std::int64_t n = 0;
  for (int b = 0; b < 14; ++b) {
    // Every third block only records in ours; the framework's line is
    // written sample by sample with reads that are thrown away.
    const bool recordOnly = b % 3 == 2;
    // Lengths that are not a whole block, so that the ring wraps anywhere.
    const int samples = 1000 + random.nextInt(1049);
    std::vector<float> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
      left[static_cast<size_t>(i)] = signal(0, n + i);
      right[static_cast<size_t>(i)] = signal(1, n + i);
    }
    if (recordOnly) {
      const float* channels[2] = {left.data(), right.data()};
      ours.record(channels, samples);
    }
    for (int i = 0; i < samples; ++i) {
      const float delay = 1.0f + random.nextFloat() * (longest - 1);
      framework.setDelay(delay);
      if (!recordOnly) ours.setDelay(delay);
      for (int c = 0; c < 2; ++c) {
        const float x = c == 0 ? left[static_cast<size_t>(i)] : right[static_cast<size_t>(i)];
        const float expected = framework.popSample(c);
        framework.pushSample(c, x);
        if (recordOnly) continue;
        ASSERT_EQ(ours.read(c), expected) << "block " << b << " sample " << i;
        ours.write(c, x);
      }
      if (!recordOnly) ours.advance();
    }
    n += samples;
  }
  // After the last recorded run, every delay reads the same.
  for (int delay = 0; delay <= longest; delay += 7) {
    framework.setDelay(static_cast<float>(delay) + 0.25f * (delay % 4));
    ours.setDelay(static_cast<float>(delay) + 0.25f * (delay % 4));
    for (int c = 0; c < 2; ++c) ASSERT_EQ(ours.read(c), framework.popSample(c, -1, false)) << delay;
  }
}

TEST(EchoLine, ANonFiniteDelayReadsTheNearestEnd) {
  EchoLine line(100);
  line.setDelay(std::nanf(""));
  EXPECT_EQ(line.getDelay(), 0.0f);
  line.setDelay(std::numeric_limits<float>::infinity());
  EXPECT_EQ(line.getDelay(), 100.0f);
}

// The transition delay while its wet amount is 0 only records; the echoes it
// then plays are those of a line that recorded every sample.
TEST(TransitionDelayIdle, RecordingWithoutEchoesGivesTheEchoesOfTheFullLoop) {
  auto layout = LaneParameters::makeTransitionEffectsLayout();
  lanetest::set(layout, IDs::transition_effect_delay_time, 0.1f);
  TransitionEffects transition(layout);
  juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> framework(8 * 44100);
  framework.prepare({44100, blockSize, 2});
  framework.setDelay(0.1f * 44100);
  for (int b = 0; b < 6; ++b) {
    auto block = noiseBlock(b);
    const auto input = lanetest::channelsOf(block);
    transition.process(block);
    EXPECT_EQ(lanetest::channelsOf(block), input) << "block " << b;
    for (int i = 0; i < blockSize; ++i)
      for (int c = 0; c < 2; ++c) {
        framework.popSample(c);
        framework.pushSample(c, input[static_cast<size_t>(c)][static_cast<size_t>(i)]);
      }
  }
  // Wet 1: the dry signal fades out within 44 samples and the line plays
  // back; past the fade the output is the framework line's echo.
  lanetest::set(layout, IDs::transition_effect_delay_dry_wet, 1.0f);
  auto block = lanetest::makeBlock();
  transition.process(block);
  const float feedback = ParameterDelay::feedbackForTime(0.1f);
  for (int i = 0; i < blockSize; ++i)
    for (int c = 0; c < 2; ++c) {
      const float echo = framework.popSample(c) * feedback;
      framework.pushSample(c, echo);
      if (i >= 44) {
        ASSERT_EQ(block.getSample(c, i), echo) << "sample " << i;
      }
    }
  EXPECT_GT(lanetest::peakOf(block), 0.05f);
}

// The effect block against the framework's reverb run on every block, as the
// block ran it before an idle reverb was skipped.
struct ReverbSequence {
  ParameterLayout layout = LaneParameters::makeEffectBlockLayout();
  EffectBlock block{layout};
  juce::Reverb framework;

  ReverbSequence() {
    framework.setSampleRate(44100);
    block.reverb.updateDspParameters(true);
    framework.setParameters(block.reverb.dspParameters);
  }

  // One block of `input` through both with the reverb on or off; returns the
  // largest difference.
  float run(bool on, const std::function<float(int, std::int64_t)>& input, std::int64_t start) {
    lanetest::set(layout, IDs::effect_block_enabled, on ? 1.0f : 0.0f);
    auto ours = lanetest::makeBlock();
    lanetest::fill(ours, start, input);
    auto theirs = lanetest::makeBlock();
    lanetest::fill(theirs, start, input);
    block.process(ours);
    block.reverb.updateDspParameters(on);
    framework.setParameters(block.reverb.dspParameters);
    framework.processStereo(theirs.getWritePointer(0), theirs.getWritePointer(1), blockSize);
    float difference = 0.0f;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < blockSize; ++i)
        difference = std::max(difference, std::abs(ours.getSample(c, i) - theirs.getSample(c, i)));
    return difference;
  }
};

const auto silence = [](int, std::int64_t) { return 0.0f; };

// -100 dBFS. The framework's reverb never quite falls silent: the denormal
// guard of its comb filters rounds their damping state to steps of 2^-27,
// which at the largest room size holds a few dozen steps for ever, heard at
// up to about 4e-6 on the output. A reverb that was idle comes back without
// that residue.
constexpr float resumeTolerance = 1.0e-5f;

TEST(ReverbIdle, AnOffReverbFedSoundKeepsRunningSoItsTailComesBackExactly) {
  ReverbSequence s;
  auto tone = lanetest::sine(0.5f, 330);
  std::int64_t n = 0;
  for (int b = 0; b < 10; ++b, n += blockSize) EXPECT_EQ(s.run(b < 3 || b > 7, tone, n), 0.0f) << "block " << b;
  EXPECT_FALSE(s.block.reverb.isIdle());
}

TEST(ReverbIdle, AnOffReverbFedSilenceStopsOnceItsTailIsGoneAndComesBackAsTheFullRun) {
  // Room sizes at both ends: the largest rings longest.
  for (const float size : {0.0f, 0.5f, 1.0f}) {
    ReverbSequence s;
    lanetest::set(s.layout, IDs::effect_block_effect0, size);
    auto tone = lanetest::sine(0.9f, 220);
    std::int64_t n = 0;
    for (int b = 0; b < 20; ++b, n += blockSize) ASSERT_EQ(s.run(true, tone, n), 0.0f);
    // Off and fed silence: not idle while the tail may still ring (its
    // bound), idle afterwards; the output is the silence either way.
    int idleFrom = -1;
    for (int b = 0; b < 1200; ++b, n += blockSize) {
      ASSERT_EQ(s.run(false, silence, n), 0.0f) << "size " << size << ", block " << b;
      if (idleFrom < 0 && s.block.reverb.isIdle()) idleFrom = b;
    }
    ASSERT_GT(idleFrom, 20) << size;
    // Back on with sound: the same as the reverb that ran all along, to
    // within resumeTolerance.
    for (int b = 0; b < 30; ++b, n += blockSize)
      EXPECT_LE(s.run(b % 2 == 0, tone, n), resumeTolerance) << "size " << size << ", block " << b;
    EXPECT_FALSE(s.block.reverb.isIdle());
  }
}

TEST(ReverbIdle, SilenceWhileOnOrBeforeTheRampsSettleIsNotIdle) {
  ReverbSequence s;
  std::int64_t n = 0;
  EXPECT_EQ(s.run(true, silence, n), 0.0f);
  EXPECT_FALSE(s.block.reverb.isIdle());
  n += blockSize;
  // The first off block still ramps the wet gain down; the next is idle, as
  // this reverb was never fed.
  EXPECT_EQ(s.run(false, silence, n), 0.0f);
  EXPECT_FALSE(s.block.reverb.isIdle());
  n += blockSize;
  EXPECT_EQ(s.run(false, silence, n), 0.0f);
  EXPECT_TRUE(s.block.reverb.isIdle());
  // A lane reset starts over.
  s.block.reset();
  EXPECT_FALSE(s.block.reverb.isIdle());
}

}  // namespace
