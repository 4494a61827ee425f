/*
 * Decodes parts of files and compares them sample by sample with the same stretch of a whole-file
 * decode. A part is chosen either as a range between two pts, found without an index, or as a
 * chunk given by the first entry and the entry count in a frame index. For a chunk the index also
 * supplies the resampler state nearest before the start, and the decoder runs some earlier frames
 * first to warm up. Index, decoder and whole decode must share one target rate, since the index's
 * output sample counts serve as offsets into the whole decode.
 */
#include "AudioPacketDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "Amberlode.h"
#include "AudioDuration.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;
using amberlode::testing::readBytes;
using Frames = AudioPacketDecoder::Frames;

namespace {

// The tests use the codec's own rate to choose one target that needs no resampling and one that
// does.
int sourceRate(const std::string& file) { return AudioDuration(file).getCodec().sampleRate; }

// Element i is where frame i's output begins in the whole decode, and one more element at the end
// holds the total. Frames of 10, 20 and 30 samples give 0, 10, 30, 60, so the chunk of entries 1
// and 2 has 60 - 10 = 50 samples.
std::vector<int64_t> outputOffsets(const Frames& frames) {
  std::vector<int64_t> offsets{0};
  for (const auto& frame : frames) offsets.push_back(offsets.back() + frame.samples);
  return offsets;
}

// Largest difference between got and the slice of whole starting at offset;
// infinity when the slice would leave whole.
template <class WholeChannel>
double maxDifference(const std::vector<std::vector<float>>& got, const std::vector<WholeChannel>& whole,
                     int64_t offset) {
  double worst = 0;
  for (size_t c = 0; c < got.size(); ++c) {
    // Infinity is above any tolerance, so a slice that is too long fails the comparison and
    // nothing is read past the end. whole must have at least as many channels as got.
    if (offset + static_cast<int64_t>(got[c].size()) > static_cast<int64_t>(whole[c].size())) return INFINITY;
    for (size_t i = 0; i < got[c].size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(got[c][i] - whole[c][static_cast<size_t>(offset) + i])));
    }
  }
  return worst;
}

// The first frame at which the output since the last checkpoint reaches
// the checkpoint interval, as the frame index chooses it.
int32_t firstCheckpoint(const Frames& frames) {
  int64_t sum = 0;
  for (size_t g = 0; g < frames.size(); ++g) {
    sum += frames[g].samples;
    if (sum >= AudioInformation::checkpointInterval) {
      for (size_t k = g + 1; k < frames.size(); ++k) {
        if (frames[k].seekable) return static_cast<int32_t>(k);
      }
    }
  }
  // No seekable frame follows a full interval, as in a short file, so a third of the way in serves
  // as one more start to try.
  return static_cast<int32_t>(frames.size() / 3);
}

// Holds copies, so the result outlives the decoder it came from. Both pts are -1 when no frame was
// taken.
struct Decoded {
  std::vector<std::vector<float>> channels;
  int64_t startPts;
  int64_t lastPts;
};

// Each call makes a new decoder, so no codec or resampler state carries over from one chunk to the
// next. At equal rates the index has no states and null is passed. With seek false, decoding
// begins at the start of the input.
Decoded chunk(const std::string& file, const AudioInformation& index, int32_t start, int32_t count,
              bool seek = true) {
  AudioPacketDecoder decoder(file, index.getTargetSampleRate(), 1);
  decoder.extractChunkAudioData(start, count, index.getFrames(), index.getResamplerState(start), seek);
  // At least the chunk's own frames (a decoder that gives frames only when drained adds more at the end).
  const auto entries = static_cast<int32_t>(index.getFrames().size());
  // A start past the last entry takes nothing and is left out here. Otherwise the end of the index
  // caps the count: of 100 entries, start 97 and count 40 leave 3 frames to expect.
  if (start < entries) {
    EXPECT_GE(decoder.getChunkFramesTaken(), std::min(count, entries - start));
  }
  for (const auto& channel : decoder.getOutput()) {
    EXPECT_EQ(static_cast<int64_t>(channel.size()), decoder.getSamplesPerChannel());
  }
  return {decoder.getOutput(), decoder.getActualStartPts(), decoder.getActualLastPts()};
}

// Takes the frames from the first packet at or after startPts through the first frame at or past
// endPts. Both are in the stream's own time base, not in output samples.
Decoded range(const std::string& file, int rate, int64_t startPts, int64_t endPts) {
  AudioPacketDecoder decoder(file, rate, 0);
  decoder.extractPacketAudioData(startPts, endPts);
  for (const auto& channel : decoder.getOutput()) {
    EXPECT_EQ(static_cast<int64_t>(channel.size()), decoder.getSamplesPerChannel());
  }
  return {decoder.getOutput(), decoder.getActualStartPts(), decoder.getActualLastPts()};
}

}  // namespace

TEST(AudioPacketDecoder, PrimingFramesByCodec) {
  struct Case {
    AVCodecID id;
    int frames;
  } cases[] = {
      {AV_CODEC_ID_PCM_S16LE, 0}, {AV_CODEC_ID_PCM_F32LE, 0}, {AV_CODEC_ID_FLAC, 0},
      {AV_CODEC_ID_ALAC, 0},      {AV_CODEC_ID_WAVPACK, 0},   {AV_CODEC_ID_MP2, 2},
      {AV_CODEC_ID_MP3, 2},       {AV_CODEC_ID_OPUS, 4},      {AV_CODEC_ID_ADPCM_MS, 4},
      {AV_CODEC_ID_AAC, 5},       {AV_CODEC_ID_VORBIS, 8},    {AV_CODEC_ID_WMAV2, 16},
      {AV_CODEC_ID_AC3, 10},      {AV_CODEC_ID_NONE, 10},
  };
  // PCM and lossless packets do not lean on earlier ones and need no priming. Codecs that carry
  // state from frame to frame need some frames decoded ahead, whose output is not part of the
  // chunk.
  for (const Case& c : cases) EXPECT_EQ(AudioPacketDecoder::getPrimingFrameCount(c.id), c.frames) << c.id;
}

TEST(AudioPacketDecoder, PrimingCoversTheResamplersWarmUp) {
  const std::string file = fixture("stereo_48000.mp3");
  AudioInformation toCd(file, 44100);
  AudioPacketDecoder resampling(file, 44100, 1);
  // Four frames give 4608 samples, short of 5120, and the fifth brings 5760. The codec's own need
  // of 2 frames is smaller, so the resampler decides.
  EXPECT_EQ(resampling.computePrimingFrames(toCd.getFrames(), 10), 5) << "5 x 1152 samples reach 5120";
  EXPECT_EQ(resampling.computePrimingFrames(toCd.getFrames(), 3), 3) << "all there is before entry 3";
  EXPECT_EQ(resampling.computePrimingFrames(toCd.getFrames(), 0), 0);

  AudioInformation same(file, 48000);
  AudioPacketDecoder direct(file, 48000, 1);
  // With equal rates there is no resampler to warm up, so only the codec's 2 frames count, and
  // before entry 1 there is just one to be had.
  EXPECT_EQ(direct.computePrimingFrames(same.getFrames(), 10), 2) << "the codec's own count";
  EXPECT_EQ(direct.computePrimingFrames(same.getFrames(), 1), 1);
}

TEST(AudioPacketDecoder, RangeFromTheStartIsThePrefixOfTheWholeDecode) {
  const std::string file = fixture("long_44100.flac");
  AudioInformation index(file, 44100);
  Amberlode whole(file, 44100, AV_NOPTS_VALUE);
  // A pts in this file counts samples, so this is five seconds.
  const int64_t endPts = 5 * 44100;
  const Decoded got = range(file, 44100, 0, endPts);

  // Everything through the first frame at or past the end.
  int64_t expected = 0;
  int64_t lastPts = -1;
  for (const auto& frame : index.getFrames()) {
    // The frame is added before the end is tested, because a range keeps the frame that reaches
    // endPts in full.
    expected += frame.actualSamples;
    lastPts = frame.pts;
    if (frame.pts >= endPts) break;
  }
  EXPECT_EQ(got.startPts, 0);
  EXPECT_EQ(got.lastPts, lastPts);
  EXPECT_GE(got.lastPts, endPts);
  ASSERT_EQ(static_cast<int64_t>(got.channels[0].size()), expected);
  // FLAC is lossless and nothing is resampled, so not a single sample may differ.
  EXPECT_EQ(maxDifference(got.channels, whole.getChannelData(), 0), 0.0);
}

TEST(AudioPacketDecoder, RangeInTheMiddleStartsAtTheFirstPacketFromStartPts) {
  const std::string file = fixture("long_44100.flac");
  AudioInformation index(file, 44100);
  Amberlode whole(file, 44100, AV_NOPTS_VALUE);
  const auto& frames = index.getFrames();
  const int64_t startPts = frames[100].pts - 1;  // inside frame 99: its packet lies before the start
  const Decoded got = range(file, 44100, startPts, frames[110].pts);
  EXPECT_EQ(got.startPts, frames[100].pts);
  EXPECT_EQ(got.lastPts, frames[110].pts);
  int64_t expected = 0;
  // Both ends belong to the range, which makes 11 frames.
  for (int i = 100; i <= 110; ++i) expected += frames[static_cast<size_t>(i)].actualSamples;
  ASSERT_EQ(static_cast<int64_t>(got.channels[0].size()), expected);
  // A pts can stand in for the sample offset only because this file's pts count samples from 0 and
  // the rate is unchanged.
  EXPECT_EQ(maxDifference(got.channels, whole.getChannelData(), frames[100].pts), 0.0);
}

TEST(AudioPacketDecoder, RangeEdges) {
  const std::string file = fixture("stereo_44100.mp3");
  AudioInformation index(file, 44100);
  const auto& frames = index.getFrames();

  // An end at or before the start still takes the first packet from the start.
  const Decoded single = range(file, 44100, frames[20].pts, frames[20].pts - 1);
  // Equal first and last pts show that exactly one frame was taken.
  EXPECT_EQ(single.startPts, single.lastPts);
  EXPECT_GE(single.startPts, frames[20].pts);
  EXPECT_GT(single.channels[0].size(), 0u);

  // Past the last packet: nothing, and no pts.
  const Decoded none = range(file, 44100, frames.back().pts + 10000000, frames.back().pts + 20000000);
  EXPECT_EQ(none.startPts, -1);
  EXPECT_EQ(none.lastPts, -1);
  // An empty result still has one empty vector for each channel, so a caller can index the
  // channels without asking first.
  ASSERT_EQ(none.channels.size(), 2u);
  EXPECT_TRUE(none.channels[0].empty());

  // A range running off the end decodes to the end and drains the resampler.
  Amberlode whole(file, 48000, AV_NOPTS_VALUE);
  const Decoded all = range(file, 48000, 0, INT64_MAX);
  // Equal lengths show that the drained tail is there too. Starting at 0, the resampler sees the
  // same input as in the whole decode, so the samples must match exactly even at another rate.
  EXPECT_EQ(all.channels[0].size(), whole.getChannelData()[0].size());
  EXPECT_EQ(maxDifference(all.channels, whole.getChannelData(), 0), 0.0);
}

TEST(AudioPacketDecoder, RangeFromBytesEqualsRangeFromPath) {
  const std::string file = fixture("stereo_44100.ogg");
  const auto bytes = readBytes(file);
  AudioPacketDecoder fromBytes(bytes, 48000, 0);
  fromBytes.extractPacketAudioData(44100, 88200);
  const Decoded fromPath = range(file, 48000, 44100, 88200);
  // Only the way the bytes are read differs, so the samples are compared exactly and without a
  // tolerance.
  EXPECT_EQ(fromBytes.getOutput(), fromPath.channels);
  EXPECT_EQ(fromBytes.getActualStartPts(), fromPath.startPts);
}

// The key property of chunk decoding: a chunk is the matching slice of the
// whole-file decode, whichever frame it starts at.
TEST(AudioPacketDecoder, ChunksEqualTheSliceOfTheWholeDecode) {
  // PCM and FLAC frames decode alike wherever decoding begins, hence 0 at the source rate. The
  // other codecs reach the start of a chunk through priming and may keep small differences, with
  // the widest allowance for Opus.
  struct Case {
    const char* file;
    double tolerance;          // at the source rate
    double resampledTolerance;  // at the other of 44100 and 48000
  } cases[] = {
      {"long_44100_s16.wav", 0, 1e-6}, {"long_44100.flac", 0, 1e-6}, {"long_44100.mp3", 1e-4, 1e-4},
      {"long_44100.m4a", 1e-4, 1e-4},  {"long_44100.aac", 1e-4, 1e-4}, {"long_44100.ogg", 1e-4, 1e-4}, {"long_48000.opus", 5e-3, 5e-3},
      {"long_44100_adpcm_ms.wav", 1e-4, 1e-4}, {"long_44100_adpcm_ima.wav", 1e-4, 1e-4},
      {"long_44100.wma", 1e-4, 1e-4},
  };
  for (const Case& c : cases) {
    const std::string file = fixture(c.file);
    const int source = sourceRate(file);
    for (int rate : {source, source == 44100 ? 48000 : 44100}) {
      SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(rate));
      const double tolerance = rate == source ? c.tolerance : c.resampledTolerance;
      AudioInformation index(file, rate);
      Amberlode whole(file, rate, AV_NOPTS_VALUE);
      const Frames& frames = index.getFrames();
      const auto offsets = outputOffsets(frames);
      const auto n = static_cast<int32_t>(frames.size());
      const int32_t checkpoint = firstCheckpoint(frames);
      double worst = 0;
      // These starts cover a chunk with nothing before it, one with too little for full priming,
      // both sides of a checkpoint, where the restored state changes from an earlier one to that
      // one, and the very last frame.
      for (int32_t start : {0, 1, n / 4, n / 2, checkpoint - 1, checkpoint, checkpoint + 1, 3 * n / 4, n - 1}) {
        SCOPED_TRACE(start);
        // Near the end fewer than 40 frames are left; a start of n - 1 gives a count of 1.
        const int32_t count = std::min(40, n - start);
        const Decoded got = chunk(file, index, start, count);
        // The length has to be exact, since a tolerance on sample values would say nothing about a
        // chunk that is too short or too long.
        ASSERT_EQ(static_cast<int64_t>(got.channels[0].size()), offsets[start + count] - offsets[start]);
        const double difference = maxDifference(got.channels, whole.getChannelData(), offsets[start]);
        EXPECT_LE(difference, tolerance);
        worst = std::max(worst, difference);
        // The reported pts must be those of the chunk's own first and last frames, not of the
        // priming frames decoded before them.
        EXPECT_EQ(got.startPts, frames[static_cast<size_t>(start)].pts);
        EXPECT_EQ(got.lastPts, frames[static_cast<size_t>(start + count - 1)].pts);
      }
      std::cout << "[chunk] " << c.file << " at " << rate << " Hz: largest difference " << worst << std::endl;
    }
  }
}

TEST(AudioPacketDecoder, ConsecutiveChunksTileTheStream) {
  for (const auto& [name, rate] : {std::pair{"long_44100.mp3", 48000}, std::pair{"long_44100.flac", 44100},
                                   std::pair{"long_48000.opus", 44100}, std::pair{"long_44100_adpcm_ms.wav", 48000},
                                   std::pair{"long_44100.wma", 48000}}) {
    SCOPED_TRACE(name);
    const std::string file = fixture(name);
    AudioInformation index(file, rate);
    Amberlode whole(file, rate, AV_NOPTS_VALUE);
    const auto n = static_cast<int32_t>(index.getFrames().size());
    std::vector<std::vector<float>> joined(static_cast<size_t>(index.getChannels()));
    // The last chunk may ask for more than is left and is then cut: 200 entries give starts 0, 97
    // and 194, the last with 6 frames.
    for (int32_t start = 0; start < n; start += 97) {
      const Decoded got = chunk(file, index, start, 97);
      for (size_t c = 0; c < joined.size(); ++c) {
        joined[c].insert(joined[c].end(), got.channels[c].begin(), got.channels[c].end());
      }
    }
    // Every chunk comes from its own decoder, so samples lost or repeated at a border show up in
    // the joined length.
    ASSERT_EQ(joined[0].size(), whole.getChannelData()[0].size()) << "no gap, no overlap";
    // One bound serves all these files, so it is the widest one from the table above, that of
    // Opus.
    EXPECT_LE(maxDifference(joined, whole.getChannelData(), 0), 5e-3);
  }
}

// The way back when a seek led nowhere useful: the same chunk decoded from
// the start of the input, with the index's checkpoint state at hand but
// unused, is the slice too, for codecs found by pts, by byte position and
// with a restore-mode state.
TEST(AudioPacketDecoder, ChunksDecodedFromTheStartEqualTheSlice) {
  for (const auto& [name, tolerance] : {std::pair{"long_48000.opus", 1e-4}, std::pair{"long_44100.mp3", 1e-4},
                                        std::pair{"long_44100_adpcm_ms.wav", 1e-4}, std::pair{"long_44100.wma", 1e-4},
                                        std::pair{"long_44100.ogg", 1e-4}}) {
    const std::string file = fixture(name);
    const int source = sourceRate(file);
    for (int rate : {source, source == 44100 ? 48000 : 44100}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(rate));
      AudioInformation index(file, rate);
      Amberlode whole(file, rate, AV_NOPTS_VALUE);
      const Frames& frames = index.getFrames();
      const auto offsets = outputOffsets(frames);
      const auto n = static_cast<int32_t>(frames.size());
      // One start is in the middle and the other is where a checkpoint falls. Decoding from the
      // beginning feeds the resampler the real input before the chunk, so the result must match
      // without a restored state.
      for (int32_t start : {n / 2, firstCheckpoint(frames)}) {
        SCOPED_TRACE(start);
        const int32_t count = std::min(20, n - start);
        const Decoded got = chunk(file, index, start, count, false);
        ASSERT_EQ(static_cast<int64_t>(got.channels[0].size()), offsets[start + count] - offsets[start]);
        EXPECT_LE(maxDifference(got.channels, whole.getChannelData(), offsets[start]), tolerance);
        EXPECT_EQ(got.startPts, frames[static_cast<size_t>(start)].pts);
      }
    }
  }
}

TEST(AudioPacketDecoder, ChunkRangesOutsideTheIndex) {
  const std::string file = fixture("stereo_44100.flac");
  AudioInformation index(file, 48000);
  const auto n = static_cast<int32_t>(index.getFrames().size());

  // A negative start or a count below 1 is a caller's error and throws, whereas a start past the
  // end, tried next, gives an empty result.
  for (const auto& [start, count] : {std::pair{-1, 5}, std::pair{0, 0}, std::pair{3, -2}}) {
    AudioPacketDecoder decoder(file, 48000, 1);
    EXPECT_THROW(decoder.extractChunkAudioData(start, count, index.getFrames(), nullptr), std::invalid_argument)
        << start << ", " << count;
  }

  // With INT32_MAX as both start and count, a 32-bit sum of the two would overflow, so this also
  // checks how the end of the run is worked out.
  for (int32_t start : {n, n + 1, INT32_MAX}) {
    const Decoded none = chunk(file, index, start, INT32_MAX);
    ASSERT_EQ(none.channels.size(), 2u);
    EXPECT_TRUE(none.channels[0].empty());
    EXPECT_EQ(none.startPts, -1);
    EXPECT_EQ(none.lastPts, -1);
  }

  // A run overhanging the end is cut there, with the tail of the stream.
  const Decoded toEnd = chunk(file, index, n - 3, 3);
  const Decoded overhang = chunk(file, index, n - 3, INT32_MAX);
  // A count of 3 already reaches the last entry, so both chunks carry the resampler's drained tail
  // and must be identical.
  EXPECT_EQ(overhang.channels, toEnd.channels);
  EXPECT_EQ(overhang.lastPts, index.getFrames().back().pts);
}
