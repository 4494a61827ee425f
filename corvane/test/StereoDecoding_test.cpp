/*
 * Checks stereo decoding from the frame arithmetic up to whole files. planDecode() is held to a
 * table of worked counts first, and the decoding test then relies on it for the expected lengths.
 * The audio comes from WAV files that wavFile() builds in memory, with the framework's reader as
 * the reference wherever no resampling takes place. The last test covers shortened data and input
 * that is not audio.
 */
#include "StereoDecoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "AudioFileReaders.h"
#include "TempFolder.h"

namespace corvane {
namespace {

using juce::int64;

// A whole WAV file in memory: `channels` tones of different pitch, 16 bits.
juce::MemoryBlock wavFile(double rate, int channels, int frames) {
  // The inner scope destroys the writer before the block is returned, because the WAV header is
  // completed and the block trimmed to its final size only then.
  juce::MemoryBlock block;
  {
    auto* stream = new juce::MemoryOutputStream(block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        juce::WavAudioFormat().createWriterFor(stream, rate, static_cast<unsigned int>(channels), 16, {}, 0));
    // The writer owns the stream only if it was created; on failure the stream still belongs to
    // this function.
    if (writer == nullptr) {
      delete stream;
      ADD_FAILURE() << "no WAV writer";
      return block;
    }
    juce::AudioBuffer<float> tones(channels, frames);
    // The channels carry 220, 440, 660 Hz and so on, so a mixed-up channel gives different
    // samples.
    for (int channel = 0; channel < channels; ++channel)
      for (int i = 0; i < frames; ++i)
        tones.setSample(channel, i,
                        0.5f * static_cast<float>(std::sin(2 * juce::MathConstants<double>::pi * 220.0 *
                                                           (channel + 1) * i / rate)));
    writer->writeFromAudioSampleBuffer(tones, 0, frames);
  }
  return block;
}

// `start` and `length` count frames at 44100 Hz, while the source fields of `expected` count
// frames at the file's own rate. No length means up to the end of the file.
struct PlanCase {
  double rate;
  int64 frames;
  int64 start;
  std::optional<int64> length;
  DecodePlan expected;
};

TEST(PlanDecode, CountsFramesOfEveryRequest) {
  const double r48 = 48000.0 / 44100.0;
  // At 48000 Hz a start of 44100 is source frame 48000, the very end of that file, so nothing is
  // left. An empty plan is expected to keep its start when no resampling is needed, but to have a
  // source start of 0 when it is. The whole 48000-frame file is expected to give 44099 frames, one
  // below the exact quotient of 44100.
  const PlanCase cases[] = {
      {44100, 1000, 0, std::nullopt, {false, 1.0, 0, 1000, 1000}},
      {44100, 1000, 990, 100, {false, 1.0, 990, 10, 10}},
      {44100, 1000, 1000, 100, {false, 1.0, 1000, 0, 0}},
      // Past the end: nothing, never a negative count.
      {44100, 1000, 5000, std::nullopt, {false, 1.0, 5000, 0, 0}},
      {44100, 1000, 10, 0, {false, 1.0, 10, 0, 0}},
      {48000, 48000, 0, std::nullopt, {true, r48, 0, 48000, 44099}},
      // 3 frames at 22050 Hz read ceil(1.5) = 2 source frames and give 4.
      {22050, 22050, 0, 3, {true, 0.5, 0, 2, 4}},
      {48000, 48000, 44100, 100, {true, r48, 0, 0, 0}},
      // Files past 2^31 frames: counted to the end, never wrapped.
      {44100, int64{3} << 31, int64{1} << 32, std::nullopt, {false, 1.0, int64{1} << 32, int64{1} << 31, int64{1} << 31}},
      {44100, int64{3} << 31, int64{1} << 31, (int64{1} << 31) + 5,
       {false, 1.0, int64{1} << 31, (int64{1} << 31) + 5, (int64{1} << 31) + 5}},
      // ceil(2^31 * 48000 / 44100) = 2337397168; floor(1957570128 * 44100 / 48000).
      {48000, int64{1} << 32, int64{1} << 31, std::nullopt, {true, r48, 2337397168, 1957570128, 1798517555}},
      {48000, int64{1} << 32, int64{1} << 33, std::nullopt, {true, r48, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const DecodePlan plan = planDecode(c.rate, c.frames, c.start, c.length);
    // The table runs in one loop, so the trace is what tells which case failed.
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames from " << c.start);
    EXPECT_EQ(plan.resample, c.expected.resample);
    EXPECT_DOUBLE_EQ(plan.ratio, c.expected.ratio);
    EXPECT_EQ(plan.sourceStart, c.expected.sourceStart);
    EXPECT_EQ(plan.sourceCount, c.expected.sourceCount);
    EXPECT_EQ(plan.numOutputSamples, c.expected.numOutputSamples);
  }
}

TEST(LowPass, PassesDirectCurrentAndStopsNyquist) {
  // 0.5 stands for a file at half the output rate; the other two are files at higher rates.
  for (const double ratio : {0.5, 48000.0 / 44100.0, 96000.0 / 44100.0}) {
    const auto k = designLowPass(ratio);
    // A constant settles to itself; the alternating signal at half the rate
    // is the bilinear filter's zero.
    std::vector<float> constant(4000, 0.25f), alternating(4000);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.25f : 0.25f;
    lowPassInPlace(k, constant.data(), static_cast<int64>(constant.size()));
    lowPassInPlace(k, alternating.data(), static_cast<int64>(alternating.size()));
    // Only the last sample is looked at, since the filter needs some of the 4000 samples to settle
    // from its start.
    EXPECT_NEAR(constant.back(), 0.25f, 1e-6) << ratio;
    EXPECT_NEAR(alternating.back(), 0.0f, 1e-6) << ratio;
  }
}

// The reader's own frames of the first channels, as the framework gives them.
std::vector<float> readerFrames(juce::AudioFormatReader& reader, int channel, int64 start, int count) {
  // The buffer has as many channels as the reader, so a file of three channels is read whole and
  // the wanted one picked afterwards.
  juce::AudioBuffer<float> buffer(static_cast<int>(reader.numChannels), count);
  reader.read(&buffer, 0, count, start, true, true);
  return {buffer.getReadPointer(channel), buffer.getReadPointer(channel) + count};
}

TEST(DecodeStereo, GivesTheSameFramesWhateverTheStretchSize) {
  struct FileCase {
    double rate;
    int channels;
    int64 start;
    std::optional<int64> length;
  };
  // Between them the cases cover rates equal to, above and below 44100 Hz, one, two and three
  // channels, and starts inside the file with and without a length.
  const FileCase cases[] = {
      {44100, 2, 0, std::nullopt}, {44100, 2, 333, 2000},  {48000, 2, 0, std::nullopt},
      {48000, 1, 4410, 2000},      {22050, 1, 0, std::nullopt}, {96000, 3, 17, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels from " << c.start);
    juce::AudioFormatManager formats;
    registerDecodingFormats(formats);
    const juce::MemoryBlock file = wavFile(c.rate, c.channels, 9000);
    auto reader = openAudioData(formats, file);
    ASSERT_NE(reader, nullptr);
    const auto whole = decodeStereo(*reader, c.start, c.length);
    // The 9000 must match the frame count given to wavFile() above.
    const DecodePlan plan = planDecode(c.rate, 9000, c.start, c.length);
    // Without this, two empty results would pass the comparisons below.
    ASSERT_GT(plan.numOutputSamples, 0);
    ASSERT_EQ(static_cast<int64>(whole[0].size()), plan.numOutputSamples);
    ASSERT_EQ(whole[1].size(), whole[0].size());
    // A mono file must fill both sides alike. With more channels the sides carry different tones,
    // so equal sides would mean that one channel was used twice.
    if (c.channels == 1) {
      EXPECT_EQ(whole[1], whole[0]);
    } else {
      EXPECT_NE(whole[1], whole[0]);
    }
    // Frames that are not resampled must equal the reader's own exactly, with no tolerance.
    if (!plan.resample) {
      const int count = static_cast<int>(plan.numOutputSamples);
      EXPECT_EQ(whole[0], readerFrames(*reader, 0, c.start, count));
      EXPECT_EQ(whole[1], readerFrames(*reader, 1, c.start, count));
    }
    // A stretch of 1 puts a boundary after every frame, while 4096 is longer than the 2000-frame
    // requests. Exact equality shows that nothing is lost or restarted at a boundary.
    for (const int stretch : {1, 7, 1000, 4096}) {
      const auto inStretches = decodeStereo(*reader, c.start, c.length, stretch);
      EXPECT_EQ(inStretches[0], whole[0]) << "stretches of " << stretch;
      EXPECT_EQ(inStretches[1], whole[1]) << "stretches of " << stretch;
    }
  }
}

TEST(AudioFileReaders, BoundsAClaimedLengthByTheBytesThereAndTurnsAwayWhatIsNoAudio) {
  juce::AudioFormatManager formats;
  registerDecodingFormats(formats);
  const juce::MemoryBlock file = wavFile(44100, 2, 1000);
  // The same header with only 100 of its 1000 frames behind it.
  const juce::MemoryBlock cut(file.getData(), file.getSize() - 900 * 4);
  auto reader = openAudioData(formats, cut);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->lengthInSamples, 1000);
  // The bound divides all the bytes by the frame size, header included, so it comes out somewhat
  // above the 100 frames that are really there, yet far below the claimed 1000.
  EXPECT_EQ(framesThere(*reader), static_cast<int64>(cut.getSize() / 4));
  EXPECT_EQ(static_cast<int64>(decodeStereo(*reader, 0, std::nullopt)[0].size()), framesThere(*reader));

  const char noise[] = "not audio at all, not even close to a header";
  EXPECT_EQ(openAudioData(formats, juce::MemoryBlock(noise, sizeof noise)), nullptr);

  // A reader would wait on a FIFO for a writer that never comes.
  mixloom_test::TempFolder folder("corvane-decoding");
  // The name ends in .wav, so the extension alone gives no reason to turn the FIFO away.
  const std::string fifo = folder.path("input.wav");
  // If the FIFO could not be made, the null result below would only show that a file was missing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(openAudioFile(formats, juce::File(fifo)), nullptr);
  EXPECT_EQ(openAudioFile(formats, juce::File(folder.path("missing.wav"))), nullptr);
}

}  // namespace
}  // namespace corvane
