// The FIFO and the resampler between pushed 44100 Hz blocks and device
// blocks at the device's rate.
#include "PlaybackResampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "PlaybackTestSupport.h"

using playbacktest::noiseBlock;
using ::testing::Contains;
using ::testing::Not;

namespace {

// render() plays the part of the device: it asks for blocks one after another and joins them, so a
// test can compare a continuous signal regardless of block borders. The missed count runs on
// through all calls within a test.
class PlaybackResamplerTest : public playbacktest::PlaybackTest {
 protected:
  // Device blocks of the given sizes, concatenated, one vector per channel.
  std::vector<std::vector<float>> render(PlaybackResampler& resampler, const std::vector<int>& sizes,
                                         int channels = 2) {
    std::vector<std::vector<float>> out(static_cast<size_t>(channels));
    for (int size : sizes) {
      juce::AudioBuffer<float> block(channels, size);
      // A new AudioBuffer holds undefined samples; clearing it gives any frame that process()
      // leaves alone a known value of zero.
      block.clear();
      resampler.process(block, missed);
      for (int c = 0; c < channels; ++c)
        out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), block.getReadPointer(c),
                                           block.getReadPointer(c) + size);
    }
    return out;
  }
  std::atomic<int> missed{0};
};

// Whatever the device's block sizes, a 44100 Hz device plays the pushed
// samples exactly, one frame late.
TEST_F(PlaybackResamplerTest, At44100TheOutputIsTheInputOneFrameLateForAnyBlockSizes) {
  // Each list adds up to 6144 frames, the amount pushed, so the last block has to find exactly
  // what it needs: the FIFO ends at 0 with no miss.
  const std::vector<std::vector<int>> blockSizes = {
      {512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512},
      {1, 2047, 100, 37, 1000, 511, 2048, 400},
      {128, 4096, 1920},
  };
  for (const auto& sizes : blockSizes) {
    PlaybackResampler resampler;
    resampler.prepare(44100.0, 4096);
    const juce::AudioBuffer<float> input = noiseBlock(6144);
    ASSERT_TRUE(resampler.pushAudio(input));
    const auto out = render(resampler, sizes);
    ASSERT_EQ(out[0].size(), 6144u);
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(out[static_cast<size_t>(c)][0], 0.0f);
      for (int i = 1; i < 6144; ++i)
        ASSERT_EQ(out[static_cast<size_t>(c)][static_cast<size_t>(i)], input.getSample(c, i - 1))
            << "channel " << c << " frame " << i;
    }
    EXPECT_EQ(resampler.getNumReady(), 0);
    EXPECT_EQ(missed.load(), 0);
  }
  EXPECT_THAT(loggedTexts(), Contains("Resampling settings: ratio=1.00 inputbs=4097"));
}

TEST_F(PlaybackResamplerTest, At48000TheFirst512FrameBlockTakes471FramesAndTheFilterRunsOnTheOutput) {
  PlaybackResampler resampler;
  // 512 output frames span 512 * 44100 / 48000 = 470.4 input frames, so the first block has to
  // fetch 471.
  resampler.prepare(48000.0, 512);
  EXPECT_NEAR(resampler.getRatio(), 1.0884, 1e-4);
  EXPECT_EQ(resampler.getInputBlockCapacity(), 471);
  ASSERT_TRUE(resampler.pushAudio(noiseBlock(2048)));
  render(resampler, {512});
  EXPECT_EQ(2048 - resampler.getNumReady(), 471);
  const auto texts = loggedTexts();
  EXPECT_THAT(texts, Contains("Resampling settings: ratio=1.09 inputbs=471"));
  EXPECT_THAT(texts, Contains("resampling configured with: inputSr=44100.0 filterSr=48000 filterFreq=20000"));
}

// Over many blocks the consumed input tracks the output at 44100 / rate, and
// no block miscounts or leaves its position range.
TEST_F(PlaybackResamplerTest, ConsumedFramesFollowTheRatioWithoutCountOrPositionErrors) {
  for (double rate : {48000.0, 32000.0, 96000.0, 22050.0}) {
    PlaybackResampler resampler;
    resampler.prepare(rate, 256);
    std::int64_t pushed = 0;
    std::int64_t produced = 0;
    for (int b = 0; b < 400; ++b) {
      // Below 4096 ready, another 2048 still fits, as 4095 + 2048 = 6143 stays under the 8191
      // limit. The refill also covers the hungriest case, 22050 Hz, where 256 output frames take
      // about 512 input frames.
      while (resampler.getNumReady() < 4096) {
        ASSERT_TRUE(resampler.pushAudio(noiseBlock(2048, pushed)));
        pushed += 2048;
      }
      render(resampler, {256});
      produced += 256;
    }
    const double consumed = static_cast<double>(pushed - resampler.getNumReady());
    // One frame of tolerance over 400 blocks shows that rounding does not build up. At 48000 Hz a
    // block needs 235.2 frames; taking 236 each time would end 320 frames too far.
    EXPECT_NEAR(consumed, produced * 44100.0 / rate, 1.0) << rate;
    EXPECT_EQ(missed.load(), 0) << rate;
  }
  for (const auto& text : loggedTexts()) {
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
    EXPECT_NE(text, "outputIndex < outputPosition");
  }
}

TEST_F(PlaybackResamplerTest, ADeviceSlowerThan44100FiltersTheInputAt0Point4OfItsRate) {
  PlaybackResampler resampler;
  resampler.prepare(32000.0, 512);
  EXPECT_THAT(loggedTexts(), Contains("resampling configured with: inputSr=44100.0 filterSr=44100 filterFreq=12800"));
  // A 1 kHz tone passes, a 20 kHz one (above the device's Nyquist
  // frequency) is strongly reduced instead of folding back.
  const auto rmsOf = [&](double hertz) {
    // A resampler of its own for each tone keeps the filter state of one from leaking into the
    // level of the other.
    PlaybackResampler tone;
    tone.prepare(32000.0, 512);
    std::atomic<int> toneMissed{0};
    double sum = 0;
    int count = 0;
    std::int64_t pushed = 0;
    for (int b = 0; b < 40; ++b) {
      while (tone.getNumReady() < 4096) {
        // The phase follows from the running frame count, so the sine goes on without a jump at
        // block borders; a jump would add energy at other frequencies.
        juce::AudioBuffer<float> block(2, 2048);
        for (int c = 0; c < 2; ++c)
          for (int i = 0; i < 2048; ++i)
            block.setSample(c, i, static_cast<float>(0.5 * std::sin(2 * M_PI * hertz * (pushed + i) / 44100.0)));
        tone.pushAudio(block);
        pushed += 2048;
      }
      juce::AudioBuffer<float> out(2, 512);
      out.clear();
      tone.process(out, toneMissed);
      // The first 10 blocks are left out while the filter settles; the level comes from the 30 *
      // 512 = 15360 frames after them.
      if (b < 10) continue;
      for (int i = 0; i < 512; ++i) sum += out.getSample(0, i) * out.getSample(0, i);
      count += 512;
    }
    return std::sqrt(sum / count);
  };
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The 20 kHz tone has to stay
  // below 35 percent of that, about 0.124; unfiltered it would fold to 32000 - 20000 = 12000 Hz.
  EXPECT_NEAR(rmsOf(1000.0), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_LT(rmsOf(20000.0), 0.35 * 0.5 / std::sqrt(2.0));
}

TEST_F(PlaybackResamplerTest, AnEmptyOrShortFifoPlaysSilenceAndCountsOneMissedBufferPerBlock) {
  PlaybackResampler resampler;
  int asked = 0;
  resampler.dataNeededCallback = [&] { ++asked; };
  resampler.prepare(44100.0, 512);
  // prepare() asks once by itself, and each of the three blocks below asks again, which gives 4.
  EXPECT_EQ(asked, 1);
  const auto silent = render(resampler, {512, 512, 512});
  EXPECT_EQ(missed.load(), 3);
  EXPECT_EQ(asked, 4);
  for (float sample : silent[0]) ASSERT_EQ(sample, 0.0f);

  // One frame short of the block: the 511 frames are neither played in part nor dropped, they stay
  // for a later block.
  ASSERT_TRUE(resampler.pushAudio(noiseBlock(511)));
  render(resampler, {512});
  EXPECT_EQ(missed.load(), 4);
  EXPECT_EQ(resampler.getNumReady(), 511);
}

TEST_F(PlaybackResamplerTest, TheHostIsAskedForDataWhileAtMost4095FramesAreReady) {
  PlaybackResampler resampler;
  int asked = 0;
  resampler.dataNeededCallback = [&] { ++asked; };
  resampler.prepare(44100.0, 1);
  asked = 0;
  ASSERT_TRUE(resampler.pushAudio(noiseBlock(2048)));
  ASSERT_TRUE(resampler.pushAudio(noiseBlock(2048)));
  ASSERT_TRUE(resampler.pushAudio(noiseBlock(2)));  // 4098 ready
  render(resampler, {1, 1});                        // 4097, 4096 ready
  EXPECT_EQ(asked, 0);
  // This block starts with 4096 ready and still asks, so the level is tested after the block has
  // taken its frame.
  render(resampler, {1});  // 4095 ready
  EXPECT_EQ(asked, 1);
}

TEST_F(PlaybackResamplerTest, APushGoesInWholeOnlyWhileItFitsTheFreeSpace) {
  // Of 8192 slots one stays free, so 8191 frames is the limit. With 8000 ready, 192 more are
  // refused and 191 are accepted; a refused push leaves the count as it was.
  for (int ready : {0, 1, 2048, 8000}) {
    PlaybackResampler resampler;
    resampler.prepare(44100.0, 512);
    if (ready > 0) {
      ASSERT_TRUE(resampler.pushAudio(noiseBlock(ready)));
    }
    EXPECT_FALSE(resampler.pushAudio(noiseBlock(8192 - ready))) << ready;
    EXPECT_EQ(resampler.getNumReady(), ready);
    EXPECT_TRUE(resampler.pushAudio(noiseBlock(8191 - ready))) << ready;
    EXPECT_EQ(resampler.getNumReady(), 8191);
  }
  EXPECT_THAT(loggedTexts(), Contains("Pushing too much data to audio playback"));
}

// A push that wraps around the FIFO's end comes out in order.
TEST_F(PlaybackResamplerTest, PushesThatWrapAroundTheFifoComeOutInOrder) {
  PlaybackResampler resampler;
  resampler.prepare(44100.0, 2048);
  std::int64_t pushed = 0;
  // Starts with the one zero that the interpolation puts before the first pushed frame.
  std::vector<float> expected{0.0f};
  std::vector<float> played;
  for (int round = 0; round < 12; ++round) {
    // Three blocks fit at first (6144); later rounds add what the played frames made room for.
    // Twelve rounds play 18000 frames, more than twice what the FIFO holds, so its positions pass
    // the end repeatedly.
    while (resampler.getNumReady() + 2048 <= 8191) {
      const auto block = noiseBlock(2048, pushed);
      expected.insert(expected.end(), block.getReadPointer(0), block.getReadPointer(0) + 2048);
      ASSERT_TRUE(resampler.pushAudio(block));
      pushed += 2048;
    }
    const auto out = render(resampler, {1500});
    played.insert(played.end(), out[0].begin(), out[0].end());
  }
  // Frames still waiting in the FIFO were pushed but not played, so they are cut off before
  // comparing.
  expected.resize(played.size());
  EXPECT_EQ(played, expected);
}

TEST_F(PlaybackResamplerTest, AMonoDeviceGetsHalfTheSumAndFourChannelsStaySilent) {
  PlaybackResampler mono;
  mono.prepare(44100.0, 512);
  const auto input = noiseBlock(2048);
  mono.pushAudio(input);
  const auto out = render(mono, {512}, 1);
  for (int i = 1; i < 512; ++i)
    ASSERT_FLOAT_EQ(out[0][static_cast<size_t>(i)], 0.5f * (input.getSample(0, i - 1) + input.getSample(1, i - 1)));

  PlaybackResampler four;
  four.prepare(44100.0, 512);
  // With data waiting in the FIFO, the silence comes from the channel count and not from a
  // shortage.
  four.pushAudio(input);
  const auto silent = render(four, {512, 512}, 4);
  for (const auto& channel : silent)
    for (float sample : channel) ASSERT_EQ(sample, 0.0f);
  const auto texts = loggedTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "PlaybackResampler does not support resampling to 4 output channels"),
            2);
}

TEST_F(PlaybackResamplerTest, InvalidValuesBecomeZeroAndClippingIsClampedWithOneLineOfEachKindPerBlock) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {std::numeric_limits<float>::infinity(), 0.0f},
      {-std::numeric_limits<float>::infinity(), 0.0f},
      {1.5f, 1.0f},
      {-7.0f, -1.0f},
      {-1.0f, -1.0f},
      {1.0f, 1.0f},
      {0.25f, 0.25f},
  };
  juce::AudioBuffer<float> block(2, static_cast<int>(std::size(cases)));
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < block.getNumSamples(); ++i) block.setSample(c, i, cases[i].in);
  // Over both channels six samples of the block are invalid and four are out of range, yet each
  // kind is logged once.
  PlaybackResampler::removeInvalidAudioValues(block);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < block.getNumSamples(); ++i) EXPECT_EQ(block.getSample(c, i), cases[i].out) << i;
  auto texts = loggedTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Encountered Inf or NaN values in audio output"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Encountered clipping in audio output"), 1);

  juce::AudioBuffer<float> clean(2, 4);
  clean.clear();
  // -1.0 is the edge of the valid range, so it does not count as clipping and adds no log line.
  clean.setSample(0, 0, -1.0f);
  PlaybackResampler::removeInvalidAudioValues(clean);
  EXPECT_EQ(loggedTexts().size(), texts.size());
}

// A NaN that reaches the output filter spoils the rest of its block, but the
// next block is clean again.
TEST_F(PlaybackResamplerTest, ANanInTheFifoSpoilsOnlyItsOwnBlock) {
  PlaybackResampler resampler;
  resampler.prepare(48000.0, 512);
  auto input = noiseBlock(2048);
  input.setSample(0, 10, std::numeric_limits<float>::quiet_NaN());
  resampler.pushAudio(input);
  resampler.pushAudio(noiseBlock(2048, 2048));
  juce::AudioBuffer<float> first(2, 512);
  first.clear();
  resampler.process(first, missed);
  // The bad frame passes the interpolation near the start of the block. Finding NaN at frame 511
  // shows the filter carrying it on through its own feedback, and that process() itself does not
  // replace it.
  EXPECT_TRUE(std::isnan(first.getSample(0, 511)));
  juce::AudioBuffer<float> second(2, 512);
  second.clear();
  resampler.process(second, missed);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(second.getSample(0, i))) << i;
}

}  // namespace
