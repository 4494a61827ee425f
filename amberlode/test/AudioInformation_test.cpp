/*
 * Compares the frame index of an audio file with independent readings of the same file: ffprobe's
 * frame list, the sample count of a whole-file decode and ffmpeg's raw samples. An index entry
 * carries a frame's pts, byte position and sample counts, and an index whose target rate differs
 * from the source also keeps resampler states at checkpoints. The later tests check where those
 * checkpoints fall, which state answers for a given frame, and that a state holds exactly the
 * input that came before its frame.
 */
#include "AudioInformation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "Amberlode.h"
#include "FfmpegReference.h"
#include "FrameProbe.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::ffmpegDecode;
using amberlode::testing::ffprobeFrames;
using amberlode::testing::fixture;
using amberlode::testing::readBytes;

namespace {

// Both the ffprobe comparison and the sample totals walk this list, so a file added here is
// checked by both.
const char* const kIndexedFiles[] = {
    "stereo_44100_s16.wav", "stereo_48000_s24.wav", "stereo_44100_f32.wav", "mono_22050_s16.wav",
    "surround51_48000_s16.wav", "stereo_44100.flac", "surround51_48000.flac", "stereo_44100.mp3",
    "stereo_48000.mp3", "mono_22050.mp3", "stereo_44100.aac", "stereo_48000.m4a", "stereo_44100.ogg",
    "stereo_48000.opus", "video_with_audio.mp4", "truncated.mp3", "container_duration.mka",
    "no_duration.mka", "long_44100.mp3", "long_44100.ogg", "long_48000.opus", "long_44100.m4a", "long_44100.aac",
    "long_44100_adpcm_ms.wav", "long_44100_adpcm_ima.wav", "long_44100.wma",
};

// Where the checkpoints fall, walked over the finished index.
std::vector<int32_t> expectedCheckpoints(const std::vector<AudioInformation::Frame>& frames) {
  // Output samples are summed until they reach the interval, and the next seekable frame becomes a
  // checkpoint. With an interval of 1000 and frames of 400 samples, the sum reaches 1200 at frame
  // 2, so the checkpoint is frame 3 if that is seekable.
  std::vector<int32_t> points;
  if (!frames.empty() && frames[0].seekable) points.push_back(0);
  int64_t sum = 0;
  for (size_t g = 0; g < frames.size(); ++g) {
    sum += frames[g].samples;
    if (sum < AudioInformation::checkpointInterval) continue;
    // The checkpoint comes after the frame that fills the interval, and frames that cannot be
    // sought to are passed over.
    size_t k = g + 1;
    while (k < frames.size() && !frames[k].seekable) ++k;
    // No seekable frame is left, so no further checkpoint can follow.
    if (k == frames.size()) break;
    points.push_back(static_cast<int32_t>(k));
    sum = 0;
    // The loop's ++g then lands on k, so the checkpoint frame's own samples count towards the next
    // interval, while those of the frames passed over count towards none.
    g = k - 1;
  }
  return points;
}

}  // namespace

TEST(AudioInformation, AgreesWithFfprobeFrameByFrame) {
  for (const char* name : kIndexedFiles) {
    SCOPED_TRACE(name);
    const std::string file = fixture(name);
    AudioInformation index(file, 44100);
    const auto probed = ffprobeFrames(file);
    const auto& frames = index.getFrames();
    // Both lists are read with the same i below, so unequal lengths must end the test here.
    ASSERT_EQ(frames.size(), probed.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].index, static_cast<int32_t>(i));
      EXPECT_EQ(frames[i].pts, probed[i].pts);
      // A frame counts as seekable exactly when it has a pts.
      EXPECT_EQ(frames[i].seekable, probed[i].pts != AV_NOPTS_VALUE);
      EXPECT_EQ(frames[i].byteOffset, probed[i].pktPos);
      EXPECT_EQ(frames[i].byteLength, probed[i].pktSize);
      // actualSamples counts what the decoder gave at the source rate, whereas samples, summed in
      // the next test, counts output at the target rate.
      EXPECT_EQ(frames[i].actualSamples, probed[i].nbSamples);
      // One wrong entry tends to make the following ones wrong too, so the first failure ends the
      // loop. HasFailure looks at the whole test, so every later file then stops after its first
      // frame.
      if (::testing::Test::HasFailure()) break;
    }
  }
}

TEST(AudioInformation, SampleTotalsEqualTheWholeFileDecode) {
  for (const char* name : kIndexedFiles) {
    // A source rate can equal at most one of these, so every file is resampled at least once.
    for (int rate : {44100, 48000}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(rate));
      const std::string file = fixture(name);
      AudioInformation index(file, rate);
      Amberlode whole(file, rate, AV_NOPTS_VALUE);
      const auto& frames = index.getFrames();
      // The int64_t start value makes the sum run in 64 bits; a plain 0 would make it an int.
      const int64_t sum = std::accumulate(frames.begin(), frames.end(), int64_t{0},
                                          [](int64_t s, const AudioInformation::Frame& f) { return s + f.samples; });
      EXPECT_EQ(sum, index.getTotalSamples());
      // The whole decode includes the tail drained from the resampler at the end, so the entries
      // must account for those samples as well.
      EXPECT_EQ(index.getTotalSamples(), whole.getSamplesPerChannel());
      // The duration follows from the output samples, not from what the container states: 96000
      // samples at 48000 Hz are 2.0 seconds.
      EXPECT_DOUBLE_EQ(index.getDuration(), static_cast<double>(sum) / rate);
      EXPECT_EQ(index.getTargetSampleRate(), rate);
      EXPECT_EQ(index.getChannels(), whole.getChannels());
    }
  }
}

TEST(AudioInformation, CodecFactsAndStatefulness) {
  struct Case {
    const char* file;
    const char* codec;
    bool stateful;
  } cases[] = {
      {"stereo_44100_s16.wav", "pcm_s16le", false}, {"stereo_44100.flac", "flac", false},
      {"stereo_44100.mp3", "mp3", false},           {"stereo_48000.m4a", "aac", false},
      {"stereo_44100.ogg", "vorbis", true},         {"stereo_48000.opus", "opus", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = fixture(c.file);
    AudioInformation index(file, 44100);
    // AudioDuration opens the file by itself, so the codec facts below are compared between two
    // separate readings.
    AudioDuration facts(file);
    EXPECT_EQ(index.getCodecInfo().codecName, c.codec);
    EXPECT_EQ(index.isStatefulCodec(), c.stateful);
    EXPECT_EQ(index.getCodecInfo().sampleRate, facts.getCodec().sampleRate);
    EXPECT_EQ(index.getCodecInfo().timeBaseDen, facts.getCodec().timeBaseDen);
    EXPECT_EQ(index.getCodecInfo().extraData, facts.getCodec().extraData);
    EXPECT_EQ(index.getChannels(), facts.getCodec().channels);
  }
}

TEST(AudioInformation, BytesGiveTheSameIndexAsThePath) {
  const std::string file = fixture("stereo_44100.ogg");
  const auto bytes = readBytes(file);
  // A rate other than the file's brings the checkpoints into the comparison; at equal rates both
  // lists would be empty.
  AudioInformation fromPath(file, 48000);
  AudioInformation fromBytes(bytes, 48000);
  ASSERT_EQ(fromPath.getFrames().size(), fromBytes.getFrames().size());
  for (size_t i = 0; i < fromPath.getFrames().size(); ++i) {
    const auto& a = fromPath.getFrames()[i];
    const auto& b = fromBytes.getFrames()[i];
    EXPECT_EQ(a.pts, b.pts);
    EXPECT_EQ(a.byteOffset, b.byteOffset);
    EXPECT_EQ(a.samples, b.samples);
  }
  EXPECT_EQ(fromPath.getCheckpoints(), fromBytes.getCheckpoints());
}

TEST(AudioInformation, EqualRatesKeepNoResamplerStates) {
  AudioInformation index(fixture("long_44100.mp3"), 44100);
  EXPECT_TRUE(index.getCheckpoints().empty());
  // Without resampling there is no state to restore, so the answer is null for a frame before, at
  // or after the start alike.
  for (int32_t i : {-1, 0, 1, 500}) EXPECT_EQ(index.getResamplerState(i), nullptr);
}

TEST(AudioInformation, CheckpointsFallEveryIntervalOfOutput) {
  for (const char* name : {"long_44100_s16.wav", "long_44100.mp3", "long_44100.ogg", "long_48000.opus"}) {
    SCOPED_TRACE(name);
    const std::string file = fixture(name);
    const int source = AudioDuration(file).getCodec().sampleRate;
    // States are kept only when the rates differ, so a 44100 source goes to 48000 and a 48000
    // source to 44100.
    AudioInformation index(file, source == 44100 ? 48000 : 44100);
    const auto points = index.getCheckpoints();
    EXPECT_EQ(points, expectedCheckpoints(index.getFrames()));
    ASSERT_GE(points.size(), 3u);  // frame 0 and two more in 25 seconds

    // Nothing comes before frame 0, so its state is that of a fresh resampler, with no history and
    // position 0.
    const auto* first = index.getResamplerState(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->historySamples, 0);
    EXPECT_EQ(first->inputSamplePosition, 0);
    for (const auto& channel : first->history) EXPECT_TRUE(channel.empty());

    // Between checkpoints the nearest earlier one answers; below all, none.
    EXPECT_EQ(index.getResamplerState(-1), nullptr);
    EXPECT_EQ(index.getResamplerState(points[1] - 1), first);
    EXPECT_EQ(index.getResamplerState(points[1] + 1), index.getResamplerState(points[1]));
    EXPECT_NE(index.getResamplerState(points[1]), first);

    for (int32_t k : points) {
      const auto* state = index.getResamplerState(k);
      int64_t before = 0;
      // The position is counted in input samples, hence the sum over actualSamples and not over
      // samples.
      for (int32_t i = 0; i < k; ++i) before += index.getFrames()[static_cast<size_t>(i)].actualSamples;
      EXPECT_EQ(state->inputSamplePosition, before);
      // Every later checkpoint has enough input before it to fill the history completely.
      EXPECT_EQ(state->historySamples, k == 0 ? 0 : AudioInformation::historyCapacity);
      EXPECT_EQ(state->history.size(), static_cast<size_t>(index.getChannels()));
    }
  }
}

// The history of an interleaved format is picked out channel by channel:
// it must be the decoded samples just before the checkpoint.
TEST(AudioInformation, CheckpointHistoryHoldsTheSamplesBeforeTheFrame) {
  const std::string file = fixture("long_44100_s16.wav");
  AudioInformation index(file, 48000);
  const auto decoded = ffmpegDecode<int16_t>(file, "s16le", 2);
  const auto points = index.getCheckpoints();
  ASSERT_GE(points.size(), 2u);
  for (size_t p = 1; p < points.size(); ++p) {
    const auto* state = index.getResamplerState(points[p]);
    // The number of samples before the frame is also the index just past the last history sample.
    const auto end = static_cast<size_t>(state->inputSamplePosition);
    for (size_t c = 0; c < 2; ++c) {
      const auto& history = state->history[c];
      // The history is kept as raw bytes in the decoder's sample format, two bytes a sample here,
      // so its length is in bytes.
      ASSERT_EQ(history.size(), AudioInformation::historyCapacity * sizeof(int16_t));
      for (size_t i = 0; i < static_cast<size_t>(AudioInformation::historyCapacity); ++i) {
        int16_t saved = 0;
        std::memcpy(&saved, &history[i * sizeof(int16_t)], sizeof saved);
        // The oldest sample comes first: i = 0 lies historyCapacity samples before the checkpoint,
        // and the last i gives end - 1, the sample right before it.
        const size_t sample = end - AudioInformation::historyCapacity + i;
        // ffmpeg's output is interleaved, so sample 10 of channel 1 is found at 10 * 2 + 1 = 21.
        ASSERT_EQ(saved, decoded[sample * 2 + c]) << "checkpoint " << points[p] << " channel " << c;
      }
    }
  }
}

TEST(AudioInformation, FailuresAreThrown) {
  // An input that opens but has no audio stream and one that cannot be opened are told apart by
  // the exception type.
  EXPECT_THROW(AudioInformation(fixture("video_only.mp4"), 44100), std::runtime_error);
  EXPECT_THROW(AudioInformation(fixture("no-such-file.mp3"), 44100), AudioContextException);
  try {
    AudioInformation(fixture("stereo_44100.mp3"), 0);
    FAIL() << "a rate of 0 was accepted";
  } catch (const AudioContextException& e) {
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with these words.
    EXPECT_EQ(std::string(e.what()).rfind("Could not", 0), 0u) << e.what();
  }
}
