/*
 * Decodes whole fixtures and holds the result against two references: ffmpegDecode's interleaved
 * output, and PlainDecode, a straight read, decode, convert and drain loop built here on
 * AudioBase. Against ffmpeg, the formats at their own rate and the damaged or joined streams must
 * match exactly, while the other resampled cases get a small tolerance; against PlainDecode
 * equality is exact throughout. The remaining tests cover input from bytes, truncated input, error
 * messages, the start pts count, concurrent decodes and the release of the input.
 */
#include "Amberlode.h"
#include "AudioDuration.h"
#include "AudioInformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "DecodePipeline.h"
#include "FfmpegReference.h"
#include "FrameResampling.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::ffmpegDecode;
using amberlode::testing::fixture;
using amberlode::testing::interleave;
using amberlode::testing::readBytes;

namespace {

const char* const kFormats[] = {
    "stereo_44100_s16.wav", "stereo_48000_s24.wav", "stereo_44100_f32.wav", "mono_22050_s16.wav",
    "surround51_48000_s16.wav", "stereo_44100.flac", "surround51_48000.flac", "stereo_44100.mp3",
    "mono_22050.mp3", "stereo_44100.aac", "stereo_48000.m4a", "stereo_44100.ogg", "stereo_48000.opus",
    "video_with_audio.mp4",
};

// The rate comes from AudioDuration, not from the decode under test, so a wrong rate there cannot
// hide itself.
int sourceRate(const std::string& file) {
  AudioDuration facts(file);
  return facts.getCodec().sampleRate;
}

// A decode may give its channels more room than it has written and cut them at the end; a channel
// left uncut, or shorter than the others, shows here as a length that differs from the stated one.
void expectEqualChannels(const Amberlode& decoded) {
  for (const auto& channel : decoded.getChannelData()) {
    EXPECT_EQ(static_cast<int64_t>(channel.size()), decoded.getSamplesPerChannel());
  }
}

}  // namespace

TEST(Amberlode, SourceRateMatchesFfmpegSampleForSample) {
  for (const char* name : kFormats) {
    SCOPED_TRACE(name);
    const std::string file = fixture(name);
    const int rate = sourceRate(file);
    Amberlode decoded(file, rate, AV_NOPTS_VALUE);
    const auto reference = ffmpegDecode<float>(file, "f32le", decoded.getChannels());
    expectEqualChannels(decoded);
    EXPECT_EQ(decoded.getOutputSampleRate(), rate);
    const std::vector<float> ours = interleave(decoded.getChannelData());
    // Stops here when the lengths differ, since the loop below indexes reference by the length of
    // ours.
    ASSERT_EQ(ours.size(), reference.size());
    // The length itself stands for "no difference", as no sample has that index. The loop ends at
    // the first mismatch, and the index reported counts interleaved values: in stereo, 2001 is the
    // second channel of frame 1000.
    size_t firstDifference = ours.size();
    for (size_t i = 0; i < ours.size() && firstDifference == ours.size(); ++i) {
      if (ours[i] != reference[i]) firstDifference = i;
    }
    EXPECT_EQ(firstDifference, ours.size()) << "first differing sample";
  }
}

TEST(Amberlode, ResampledOutputStaysCloseToFfmpeg) {
  struct Case {
    const char* file;
    int rate;
  } cases[] = {
      {"stereo_44100.mp3", 48000}, {"stereo_48000.m4a", 44100}, {"stereo_44100.flac", 22050},
      {"mono_22050.mp3", 44100},   {"stereo_48000.opus", 44100}, {"surround51_48000.flac", 44100},
      {"stereo_44100.ogg", 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.rate));
    Amberlode decoded(fixture(c.file), c.rate, AV_NOPTS_VALUE);
    const int channels = decoded.getChannels();
    const auto reference = ffmpegDecode<float>(fixture(c.file), "f32le", channels, c.rate);
    // The reference is interleaved, so its size is divided by the channel count before it is
    // compared with a length per channel.
    const auto referenceLength = static_cast<int64_t>(reference.size() / channels);
    EXPECT_LE(std::llabs(decoded.getSamplesPerChannel() - referenceLength), 2);
    const std::vector<float> ours = interleave(decoded.getChannelData());
    // The lengths may differ by up to two frames, so only the part both have is compared; going
    // further would read past the shorter one.
    const size_t common = std::min(ours.size(), reference.size());
    float worst = 0;
    for (size_t i = 0; i < common; ++i) worst = std::max(worst, std::fabs(ours[i] - reference[i]));
    EXPECT_LT(worst, 1e-4f);
  }
}

namespace {

// The plainest decode there is, on one thread: every frame converted to
// interleaved samples by a resampler of its own and split into channels,
// the resampler drained at the end. The whole-file decoders must give
// exactly this, sample for sample, whatever they do to go faster.
class PlainDecode : public AudioBase {
 public:
  // Sample and format must describe the same packed type: float with AV_SAMPLE_FMT_FLT, int16_t
  // with AV_SAMPLE_FMT_S16. A run reads the input to its end and nothing rewinds it, so each
  // comparison builds a fresh object.
  template <class Sample>
  std::vector<std::vector<Sample>> run(AVSampleFormat format, int rate) {
    FrameResampler resampler(codecContext, format, rate);
    std::vector<std::vector<Sample>> channels(static_cast<size_t>(codecContext->ch_layout.nb_channels));
    std::vector<Sample> buffer;
    DecodeErrors errors;
    PacketPtr packet(av_packet_alloc());
    FramePtr received(av_frame_alloc());
    // Called for frames from the packets and from the drain alike. Unusable frames are left out,
    // and a frame that yields no output yet appends nothing. The one buffer is reused, so its
    // samples must be copied into the channels before the next call.
    const auto convert = [&](AVFrame* frame) {
      if (!isUsableFrame(frame)) return;
      const int64_t n = resampler.convert(frame, true, buffer);
      if (n > 0) appendInterleaved(channels, buffer.data(), n);
    };
    const int stream = bestAudioStream(formatContext);
    while (av_read_frame(formatContext, packet.get()) >= 0) {
      // A film also delivers packets of its other streams; they are not decoded, but the unref
      // below still runs for them, because each successful read leaves a reference in the packet.
      if (packet->stream_index == stream) decodePacket(codecContext, packet.get(), received.get(), errors, convert);
      av_packet_unref(packet.get());
    }
    // The decoder is drained first: frames it still holds pass through convert into the resampler.
    // Draining the resampler before that would put its held-back samples ahead of those frames.
    drainDecoder(codecContext, received.get(), errors, convert);
    resampler.drain(buffer, [&](const Sample* interleaved, int64_t got) { appendInterleaved(channels, interleaved, got); });
    return channels;
  }
  explicit PlainDecode(const std::string& path) : AudioBase(path, kStreamDecoderThreads) {}
};

}  // namespace

// Rates that resample, layouts that are remixed, streams that change their
// set-up midway, and the source rate of every format above.
TEST(Amberlode, EqualsAPlainInterleavedDecodeSampleForSample) {
  struct Case {
    const char* file;
    int rate;
  } cases[] = {
      {"stereo_44100.mp3", 48000},       {"stereo_48000.m4a", 44100},       {"stereo_44100.flac", 22050},
      {"mono_22050.mp3", 44100},         {"stereo_48000.opus", 44100},      {"surround51_48000.flac", 44100},
      {"stereo_44100.ogg", 96000},       {"joined_44100_22050.mp3", 44100}, {"joined_stereo_mono.mp3", 32000},
      {"stereo_48000_s24.wav", 44100},   {"surround51_48000_s16.wav", 48000}, {"damaged_frame.flac", 44100},
      {"stereo_44100_f32.wav", 44100},   {"stereo_48000.ac3", 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.rate));
    const Amberlode decoded(fixture(c.file), c.rate, AV_NOPTS_VALUE);
    // Equality is exact even where the rate changes, unlike the 1e-4 allowed against ffmpeg above.
    // plainChannels brings the decoded channels into the form run returns so that the two can be
    // compared.
    EXPECT_EQ(amberlode::testing::plainChannels(decoded.getChannelData()), PlainDecode(fixture(c.file)).run<float>(AV_SAMPLE_FMT_FLT, c.rate));
    const AmberlodeWav wav(fixture(c.file), c.rate);
    EXPECT_EQ(amberlode::testing::plainChannels(wav.getChannelData()), PlainDecode(fixture(c.file)).run<int16_t>(AV_SAMPLE_FMT_S16, c.rate));
  }
}

// The demuxer, the decoder and the resampler are let go on the decoding
// thread: freed with the result, on the JavaScript thread, an hour's worth of
// their memory held that thread up as the promise settled.
TEST(Amberlode, TheDecodersWorkingMemoryGoesBeforeTheResultIsHandedOver) {
  // Deriving gives access to the contexts of the base class, which should both be null once the
  // constructor has returned.
  struct Probe : Amberlode {
    using Amberlode::Amberlode;
    bool inputOpen() const { return formatContext != nullptr || codecContext != nullptr; }
  };
  for (const char* name : {"stereo_44100.mp3", "stereo_48000.m4a", "stereo_44100.flac"}) {
    SCOPED_TRACE(name);
    const Probe fromPath(fixture(name), 44100, AV_NOPTS_VALUE);
    EXPECT_FALSE(fromPath.inputOpen());
    EXPECT_GT(fromPath.getSamplesPerChannel(), 0);
    // The byte vector is a temporary that dies at the end of this declaration, so the checks below
    // use a result that has outlived its input.
    const Probe fromBytes(readBytes(fixture(name)), 44100, AV_NOPTS_VALUE);
    EXPECT_FALSE(fromBytes.inputOpen());
    EXPECT_EQ(fromBytes.getChannelData(), fromPath.getChannelData());
  }
}

TEST(Amberlode, BytesDecodeLikeThePath) {
  for (const char* name : {"stereo_44100.mp3", "stereo_48000.m4a", "stereo_44100.ogg", "stereo_44100_s16.wav"}) {
    SCOPED_TRACE(name);
    Amberlode fromPath(fixture(name), 44100, AV_NOPTS_VALUE);
    Amberlode fromBytes(readBytes(fixture(name)), 44100, AV_NOPTS_VALUE);
    EXPECT_EQ(fromBytes.getChannelData(), fromPath.getChannelData());
  }
}

TEST(Amberlode, ChannelCountsAndHalfRate) {
  Amberlode mono(fixture("mono_22050.mp3"), 44100, AV_NOPTS_VALUE);
  EXPECT_EQ(mono.getChannels(), 1);
  Amberlode surround(fixture("surround51_48000.flac"), 48000, AV_NOPTS_VALUE);
  EXPECT_EQ(surround.getChannels(), 6);
  expectEqualChannels(surround);

  Amberlode full(fixture("stereo_44100.mp3"), 44100, AV_NOPTS_VALUE);
  Amberlode half(fixture("stereo_44100.mp3"), 22050, AV_NOPTS_VALUE);
  // Dividing by 2.0 keeps the half of an odd length; the two samples of slack cover the rounding
  // of the resampled length.
  EXPECT_NEAR(static_cast<double>(half.getSamplesPerChannel()), full.getSamplesPerChannel() / 2.0, 2.0);
}

// An input that breaks off is no error: the constructor returns and keeps what came before the
// cut. The bounds, a third and two thirds of the whole, are wide enough not to depend on the exact
// frame where decoding ends.
TEST(Amberlode, TruncatedFileGivesWhatWasDecoded) {
  Amberlode whole(fixture("stereo_44100.mp3"), 44100, AV_NOPTS_VALUE);
  Amberlode truncated(fixture("truncated.mp3"), 44100, AV_NOPTS_VALUE);
  EXPECT_GT(truncated.getSamplesPerChannel(), whole.getSamplesPerChannel() / 3);
  EXPECT_LT(truncated.getSamplesPerChannel(), whole.getSamplesPerChannel() * 2 / 3);
  expectEqualChannels(truncated);
}

TEST(Amberlode, FailuresCarryTheirMessage) {
  struct Case {
    std::string file;
    int rate;
    // Rates of 0 and -8000 are expected to fail with the resampler's messages, not with the range
    // message that 999 gets in OutputRatesOutsideTheBoundsAreRefused.
    std::string message;
  } cases[] = {
      {fixture("missing.mp3"), 44100, "Could not open input file: " + fixture("missing.mp3")},
      {fixture("video_only.mp4"), 44100, "Could not find audio stream"},
      {fixture("stereo_44100.mp3"), 0, "Could not initialize resampler"},
      {fixture("stereo_44100.mp3"), -8000, "Could not allocate resampler options: Numerical result out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Amberlode decoded(c.file, c.rate, AV_NOPTS_VALUE);
      // Reached only when the constructor did not throw. An exception of another type passes the
      // catch below and fails the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const AudioContextException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Amberlode, SampleCountAtStartPts) {
  // FLAC at its own rate: fixed 4608-sample blocks with pts from 0 and no
  // resampler delay, so frame k starts at k × 4608 output samples.
  const std::string file = fixture("stereo_44100.flac");
  // The count belongs to the first frame whose pts is at or past startPts, not to the frame
  // containing it. For 3 × 4608 + 7 = 13831, frame 3 starts at 13824, too early, so the answer is
  // frame 4 at 18432. A negative start is met by frame 0. The 60 second start lies past the end of
  // the 3 second file.
  struct Case {
    int64_t startPts;
    int64_t expected;  // -1: no frame reaches it
  } cases[] = {{0, 0}, {-100, 0}, {1, 4608}, {4608, 4608}, {3 * 4608, 3 * 4608}, {3 * 4608 + 7, 4 * 4608},
               {44100 * 60, -1}, {int64_t{1} << 40, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startPts);
    Amberlode decoded(file, 44100, c.startPts);
    const auto count = decoded.getSampleCountAtStartPts();
    EXPECT_EQ(count ? *count : -1, c.expected);
    // The start pts is only watched and cuts nothing: all 132300 samples are there whatever its
    // value.
    EXPECT_EQ(decoded.getSamplesPerChannel(), 3 * 44100);
  }
  EXPECT_FALSE(Amberlode(file, 44100, AV_NOPTS_VALUE).getSampleCountAtStartPts());
}

TEST(Amberlode, ParallelDecodesAgree) {
  const Amberlode reference(fixture("stereo_44100.aac"), 48000, AV_NOPTS_VALUE);
  std::vector<std::thread> threads;
  // Holds int rather than bool because the threads write their elements at the same time:
  // vector<bool> packs neighbours into shared words, and those writes would race.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and must live until the joins, which also make the results visible to
    // the checks.
    threads.emplace_back([&, t] {
      Amberlode decoded(fixture("stereo_44100.aac"), 48000, AV_NOPTS_VALUE);
      same[t] = decoded.getChannelData() == reference.getChannelData();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(same[t]) << t;
}

// Damaged and joined streams: every path that decodes a whole stream keeps
// what ffmpeg keeps, sample for sample, and the frame index agrees.
TEST(Amberlode, DamagedAndJoinedStreamsDecodeAsFfmpegDoes) {
  const char* files[] = {"damaged_frame.flac", "damaged_short.flac",     "zeroed_range_alac.m4a",
                         "joined_stereo_mono.mp3", "joined_44100_22050.mp3", "truncated_stereo_44100_flac.flac"};
  for (const char* file : files) {
    for (int rate : {44100, 48000}) {
      SCOPED_TRACE(std::string(file) + " at " + std::to_string(rate));
      Amberlode decoded(fixture(file), rate, AV_NOPTS_VALUE);
      const int channels = decoded.getChannels();
      const auto reference = ffmpegDecode<float>(fixture(file), "f32le", channels, rate);
      const std::vector<float> ours = interleave(decoded.getChannelData());
      EXPECT_EQ(ours.size(), reference.size());
      // Vector equality compares the sizes too, so differing lengths give a plain failure here and
      // no read past an end.
      EXPECT_TRUE(ours == reference);
      AmberlodeWav wav(fixture(file), rate);
      EXPECT_EQ(wav.getSamplesPerChannel(), decoded.getSamplesPerChannel());
      // The index must report, for the same output rate, the very length the decode produced, even
      // where frames are damaged or the stream changes its rate midway.
      AudioInformation index(fixture(file), rate);
      EXPECT_EQ(index.getTotalSamples(), decoded.getSamplesPerChannel());
    }
  }
}

TEST(Amberlode, OutputRatesOutsideTheBoundsAreRefused) {
  // 999 and 768001 are the nearest values outside the bounds of 1000 and 768000, so a bound that
  // is off by one is noticed.
  for (int rate : {999, 768001, 20000000}) {
    try {
      Amberlode decoded(fixture("stereo_44100.mp3"), rate, AV_NOPTS_VALUE);
      ADD_FAILURE() << rate << " was accepted";
    } catch (const AudioContextException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Sample rate out of range: must be 1000 to 768000 Hz (got " + std::to_string(rate) + ")");
    }
  }
}
