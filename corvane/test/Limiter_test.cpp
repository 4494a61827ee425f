/*
 * Drives the limiter stage with synthetic signals and checks its delay, gain reduction, ceiling,
 * linking, bypass and error logging. The fixture owns a layout and a stage that reads it, so a
 * parameter set between runs affects the next block. Signals are functions of channel and sample
 * position; the output is collected per channel, and a sample fed in at n is looked for at n +
 * 1023. Tests that need a fresh start reset the limiter, and the position too where the signal
 * depends on it.
 */
#include "Limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "LaneDspTestSupport.h"
#include "LaneParameters.h"
#include "LogTestSupport.h"

namespace {

using lanetest::blockSize;
// Written out as a number rather than taken from the limiter, so a change to the limiter's delay
// fails these tests.
constexpr int latency = 1023;

// The stage goes on reading the layout after construction, so the layout is declared first and
// destroyed last.
struct LimiterFixture : ::testing::Test {
  ParameterLayout layout = LaneParameters::makeProductionEffectsLayout();
  std::unique_ptr<ProductionEffects> stage;
  std::int64_t position = 0;

  void SetUp() override {
    // The layout's default is off, which would pass every signal through unlimited.
    lanetest::set(layout, IDs::production_effects_limiter_enabled, 1);
    stage = std::make_unique<ProductionEffects>(layout);
  }
  void set(const juce::String& id, float value) { lanetest::set(layout, id, value); }
  // Runs `blocks` blocks of the signal from the running position.
  std::vector<std::vector<float>> run(int blocks, const std::function<float(int, std::int64_t)>& f) {
    // One vector per channel, blocks joined end to end. The position carries over between calls,
    // so a second run continues the signal and index 0 of its result is not signal sample 0.
    std::vector<std::vector<float>> out(2);
    for (int b = 0; b < blocks; ++b) {
      juce::AudioBuffer<float> block = lanetest::makeBlock();
      lanetest::fill(block, position, f);
      position += blockSize;
      stage->process(block);
      for (int c = 0; c < 2; ++c)
        out[c].insert(out[c].end(), block.getReadPointer(c), block.getReadPointer(c) + blockSize);
    }
    return out;
  }
};

TEST_F(LimiterFixture, AnImpulseComesOut1023SamplesLaterWhateverTheLookAhead) {
  for (float lookAhead : {0.0f, 6.0f, 16.0f}) {
    for (std::int64_t at : {0, 100, 2047, 3000}) {
      set(IDs::production_effects_limiter_lookahead, lookAhead);
      // Clears the previous impulse from the delay, and the position restarts so that `at` counts
      // from the first output sample. An impulse at 3000 is then due at 4023.
      stage->limiter.reset();
      position = 0;
      const auto out = run(3, [at](int c, std::int64_t n) { return n == at ? (c == 0 ? 0.5f : -0.25f) : 0.0f; });
      for (size_t n = 0; n < out[0].size(); ++n) {
        const bool due = static_cast<std::int64_t>(n) == at + latency;
        // Equality can be exact because 0.5 is about -6 dB, below the -0.2 dB ceiling, so no
        // reduction may touch it.
        ASSERT_EQ(out[0][n], due ? 0.5f : 0.0f) << "look-ahead " << lookAhead << " impulse " << at << " sample " << n;
        ASSERT_EQ(out[1][n], due ? -0.25f : 0.0f);
      }
    }
  }
  EXPECT_EQ(stage->limiter.getLatencySamples(), latency);
}

// A spike of 2 (6.02 dB) over a bed of 0.1 with a hard knee at the -0.2 dB
// ceiling: its reduction of 6.22 dB is faded in over the look-ahead samples
// before it, weighted by (1 - m / look-ahead)^4.
TEST_F(LimiterFixture, TheReductionIsFadedInBeforeThePeakByTheQuarticLookAhead) {
  set(IDs::production_effects_limiter_lookahead, 6);  // 264 samples
  set(IDs::production_effects_limiter_knee, 0);
  set(IDs::production_effects_limiter_attack, 0);
  // Late enough that the bed has filled the whole look-ahead before the spike arrives.
  const std::int64_t spike = 3000;
  const auto out = run(3, [spike](int, std::int64_t n) { return n == spike ? 2.0f : 0.1f; });
  // 6 ms at 44100 Hz is 264.6 samples, cut down to 264.
  EXPECT_EQ(stage->limiter.lookAhead.getLookAheadSamples(), 264);
  const float reduction = -(20.0f * std::log10(2.0f) + 0.2f);
  const float ceiling = std::pow(10.0f, -0.01f);
  EXPECT_NEAR(out[0][static_cast<size_t>(spike + latency)], 2.0f * std::pow(10.0f, reduction / 20.0f), 1e-5f);
  EXPECT_LE(out[0][static_cast<size_t>(spike + latency)], ceiling);
  // m counts back from the sample just before the spike, so m = 0 carries the full reduction and
  // gives about 0.049. At 132 the weight is 0.5^4 = 0.0625, or about -0.39 dB. From 264 on nothing
  // is faded and the bed stays at 0.1.
  for (int m : {0, 1, 50, 132, 263, 264, 300}) {
    const float w = m < 264 ? std::pow(1.0f - static_cast<float>(m) / 264.0f, 4.0f) : 0.0f;
    const auto at = static_cast<size_t>(spike - 1 - m + latency);
    EXPECT_NEAR(out[0][at], 0.1f * std::pow(10.0f, reduction * w / 20.0f), 1e-6f) << "m " << m;
    EXPECT_EQ(out[1][at], out[0][at]);
  }
}

// One signal with the settings it runs under. Every case sets all of them, so nothing carries over
// from the case before.
struct PeakCase {
  const char* name;
  std::function<float(int, std::int64_t)> signal;
  float gainDb, ceilingDb, lookAheadMs, attackMs, link;
  bool decibelEnvelope;
};

TEST_F(LimiterFixture, NoOutputSampleEverExceedsTheCeiling) {
  // A ramp rising 60 dB over two seconds, from -48 dBFS to +12 dBFS.
  auto rising = [](int c, std::int64_t n) {
    const double level = std::pow(10.0, (-48.0 + 60.0 * static_cast<double>(n) / 88200.0) / 20.0);
    return static_cast<float>(level * std::sin(2 * M_PI * (c == 0 ? 440.0 : 660.0) * static_cast<double>(n) / 44100));
  };
  const std::vector<PeakCase> cases = {
      {"sine +24 dB", lanetest::sine(0.9f, 997), 24, -0.2f, 13, 0, 0.6f, false},
      {"sine, no look-ahead", lanetest::sine(0.9f, 997), 12, -0.2f, 0, 20, 0.6f, false},
      {"noise +12 dB", lanetest::noise(1.0f, 4), 12, -0.2f, 13, 0, 0.6f, false},
      {"noise, ceiling -6, unlinked", lanetest::noise(1.0f, 6), 6, -6, 5, 10, 0, false},
      {"noise, decibel envelopes", lanetest::noise(1.0f, 8), 12, -1, 13, 0, 1, true},
      {"rising ramp", rising, 0, -0.2f, 13, 0, 0.6f, false},
      {"rising ramp, no look-ahead", rising, 6, -3, 0, 50, 0.6f, false},
  };
  for (const PeakCase& c : cases) {
    set(IDs::production_effects_limiter_gain, c.gainDb);
    set(IDs::production_effects_limiter_ceiling, c.ceilingDb);
    set(IDs::production_effects_limiter_lookahead, c.lookAheadMs);
    set(IDs::production_effects_limiter_attack, c.attackMs);
    set(IDs::production_effects_limiter_stereo_link, c.link);
    set(IDs::production_effects_limiter_envelope_mode, c.decibelEnvelope ? 1.0f : 0.0f);
    // Drops the audio and reductions of the previous case, which would otherwise come out first
    // and count towards this one's peak.
    stage->limiter.reset();
    position = 0;
    const auto out = run(44, c.signal);
    const float ceiling = std::pow(10.0f, c.ceilingDb / 20.0f);
    float peak = 0;
    for (const auto& channel : out)
      for (float sample : channel) peak = std::max(peak, std::abs(sample));
    // No tolerance is allowed: a single sample a rounding step above the ceiling fails.
    EXPECT_LE(peak, ceiling) << c.name;
    // For a ceiling of -6 dB, about 0.501, the peak must also be above about 0.25.
    EXPECT_GT(peak, ceiling * 0.5f) << c.name << ": the limiter should not just silence the signal";
  }
}

TEST_F(LimiterFixture, LookAheadAndKneeAreBoundedAsTheLimiterReadsThem) {
  LookAheadLimiter& lookAhead = stage->limiter.lookAhead;
  // The fourth argument is the look-ahead in milliseconds and the sixth the stereo link. 16 ms
  // gives 705.6 samples, cut to 705.
  lookAhead.setParameters(0, 0, 250, 16, 0, 1, false);
  EXPECT_EQ(lookAhead.getLookAheadSamples(), 705);
  // 30 ms would be 1323 samples but is held to the 1023 of the delay, and a link of 2 is held to
  // 1.
  lookAhead.setParameters(0, 0, 250, 30, 0, 2, false);
  EXPECT_EQ(lookAhead.getLookAheadSamples(), 1023);
  EXPECT_FLOAT_EQ(lookAhead.getKnee(), 0.00001f);
  EXPECT_EQ(lookAhead.getStereoLink(), 1.0f);
  // The layout's knee default of 0 reads as its minimum.
  run(1, [](int, std::int64_t) { return 0.0f; });
  // Processing a block replaces the values set directly above with those of the layout, whose
  // minimum is larger than the limiter's own floor of 0.00001.
  EXPECT_FLOAT_EQ(lookAhead.getKnee(), 0.001f);
}

TEST_F(LimiterFixture, SoftClipBlendsTanhIntoTheInput) {
  set(IDs::production_effects_limiter_soft_clip, 1);
  set(IDs::production_effects_limiter_lookahead, 0);
  // Both peaks stay below the ceiling, so only the clip curve 4 * tanh(x / 4) shapes them: 0.5
  // becomes about 0.4974 and -0.8 about -0.7895.
  const auto out = run(1, [](int c, std::int64_t n) { return n == 10 ? (c == 0 ? 0.5f : -0.8f) : 0.0f; });
  EXPECT_FLOAT_EQ(out[0][10 + latency], 4.0f * std::tanh(0.125f));
  EXPECT_FLOAT_EQ(out[1][10 + latency], 4.0f * std::tanh(-0.2f));
}

TEST_F(LimiterFixture, StereoLinkSharesTheLouderChannelsReduction) {
  auto loudLeft = [](int c, std::int64_t) { return c == 0 ? 2.0f : 0.1f; };
  set(IDs::production_effects_limiter_stereo_link, 1);
  auto linked = run(2, loudLeft);
  // Dividing the left output by its input of 2 gives the gain applied there, about 0.489. Fully
  // linked, the right channel must get that same gain although 0.1 needs none.
  EXPECT_NEAR(linked[1].back(), 0.1f * linked[0].back() / 2.0f, 1e-6f);
  set(IDs::production_effects_limiter_stereo_link, 0);
  // Clears the linked run's reductions from the right channel. The position can run on, since the
  // signal is constant.
  stage->limiter.reset();
  auto independent = run(2, loudLeft);
  EXPECT_FLOAT_EQ(independent[1].back(), 0.1f);
  EXPECT_LE(independent[0].back(), std::pow(10.0f, -0.01f));
}

// The first run leaves noise in the delay. Were it kept across the switch, its tail would fill the
// first 1023 outputs instead of silence.
TEST_F(LimiterFixture, SwitchingToDecibelEnvelopesClearsTheRings) {
  run(2, lanetest::noise(0.5f));
  set(IDs::production_effects_limiter_envelope_mode, 1);
  const auto out = run(1, lanetest::noise(0.5f));
  for (int n = 0; n < latency; ++n) ASSERT_EQ(out[0][static_cast<size_t>(n)], 0.0f) << n;
  EXPECT_NE(out[0][latency], 0.0f);
}

TEST_F(LimiterFixture, DisablingIsImmediateAndReEnablingNeverPlaysStaleAudio) {
  run(2, lanetest::noise(0.5f, 2));
  set(IDs::production_effects_limiter_enabled, 0);
  auto signal = lanetest::noise(0.5f, 3);
  juce::AudioBuffer<float> block = lanetest::makeBlock();
  lanetest::fill(block, 0, signal);
  // Copied before processing, because the stage works in place and would overwrite the reference.
  const auto input = lanetest::channelsOf(block);
  stage->process(block);
  EXPECT_EQ(lanetest::channelsOf(block), input);
  EXPECT_EQ(stage->limiter.getLatencySamples(), 0);
  set(IDs::production_effects_limiter_enabled, 1);
  const auto out = run(1, signal);
  for (int n = 0; n < latency; ++n) ASSERT_EQ(out[0][static_cast<size_t>(n)], 0.0f) << n;
  // The run has already moved the position on by one block, so its first input sample lies at
  // position - blockSize. The block filled by hand did not move it.
  EXPECT_EQ(out[0][latency], signal(0, position - blockSize));
}

TEST_F(LimiterFixture, AnInputGainOfMinus100DecibelsSilencesTheInput) {
  set(IDs::production_effects_limiter_gain, -100);  // read clamped to -24 by the layout
  EXPECT_FLOAT_EQ(layout.getParameterById(IDs::production_effects_limiter_gain)->getEffectiveValue(), -24);
  // The layout cannot pass on -100, so a bare limiter is driven with its own gain and ceiling
  // values.
  LookAheadLimiter lookAhead;
  LookAheadLimiter::Smoothed gainDb, ceilingDb;
  gainDb.setCurrentAndTargetValue(-100);
  ceilingDb.setCurrentAndTargetValue(0);
  std::vector<float> left(2048, 0.9f), right(2048, -0.9f);
  lookAhead.process(left.data(), right.data(), 2048, gainDb, ceilingDb);
  // The first 1023 outputs are silent from the delay alone; the rest prove the point. A plain
  // conversion of -100 dB would leave about 0.000009, so zero means it counts as silence.
  for (int n = 0; n < 2048; ++n) ASSERT_EQ(left[static_cast<size_t>(n)], 0.0f);
}

TEST_F(LimiterFixture, TheNextReductionIsReportedFromTheRings) {
  EXPECT_EQ(stage->limiter.lookAhead.getNextReductionDb(), 0.0f);
  run(2, [](int, std::int64_t) { return 2.0f; });
  // Reductions are negative decibels: an input of 2 over the -0.2 dB ceiling needs about -6.22.
  EXPECT_LT(stage->limiter.lookAhead.getNextReductionDb(), -6.0f);
}

using LimiterLog = mixloom::testing::LoggerFileTest;

TEST_F(LimiterLog, WrongShapesAndMissingParametersAreLoggedAndLeaveTheBlock) {
  initialize("limiter.log");
  ParameterLayout layout = LaneParameters::makeProductionEffectsLayout();
  lanetest::set(layout, IDs::production_effects_limiter_enabled, 1);
  ProductionEffects stage(layout);
  juce::AudioBuffer<float> mono = lanetest::makeBlock(1, blockSize, 0.5f);
  stage.process(mono);
  EXPECT_EQ(lanetest::peakOf(mono), 0.5f);
  ParameterLayout empty;
  // With no parameters in the layout, both processing and resetting must log an error and return.
  ProductionEffects inert(empty);
  juce::AudioBuffer<float> stereo = lanetest::makeBlock(2, blockSize, 0.5f);
  inert.process(stereo);
  inert.limiter.reset();
  EXPECT_EQ(lanetest::peakOf(stereo), 0.5f);
  using mixloom::testing::LineColumns;
  const char* invalid = "Error: ProductionEffects - internal limiter parameters are invalid";
  const std::vector<LineColumns> lines = linesLogged();
  // Checked before the first and last lines are read. It is a lower bound, so further lines may
  // lie between them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), (LineColumns{"ERROR", "main", "ProductionEffects::process",
                                        "Error: ProductionEffects - invalid channel or buffer size"}));
  EXPECT_EQ(lines[lines.size() - 2], (LineColumns{"ERROR", "main", "Limiter::process", invalid}));
  EXPECT_EQ(lines.back(), (LineColumns{"ERROR", "main", "Limiter::reset", invalid}));
}

TEST_F(LimiterLog, AShortBlockIsLimitedButTheBypassMixerRefusesIt) {
  initialize("limiter-short.log");
  ParameterLayout layout = LaneParameters::makeProductionEffectsLayout();
  lanetest::set(layout, IDs::production_effects_limiter_enabled, 1);
  ProductionEffects stage(layout);
  // One sample longer than the delay, so exactly one input sample comes out, at index 1023.
  juce::AudioBuffer<float> block = lanetest::makeBlock(2, 1024, 0.5f);
  stage.process(block);
  // The limiter ran (its 1023-sample delay shows) and the refused mix left
  // its output as it was.
  for (int n = 0; n < latency; ++n) ASSERT_EQ(block.getSample(0, n), 0.0f) << n;
  EXPECT_EQ(block.getSample(0, latency), 0.5f);
  EXPECT_THAT(linesLogged(), ::testing::Contains(mixloom::testing::LineColumns{
                                 "ERROR", "main", "DryWetMixer::mix",
                                 "DryWet number of input and output channels/frames does not match."}));
}

}  // namespace
