/*
 * Opens small fixture files with AudioDuration and checks the length, tick count and codec facts
 * it reports. A table pins the values for each format, two Matroska fixtures cover streams whose
 * own length is missing, and the last tests compare opening by path with opening from memory and
 * look at the extra data. The tests share no state: each builds its own objects from what
 * fixture() names.
 */
#include "AudioDuration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;
using amberlode::testing::readBytes;

namespace {

// Everything is compared exactly, the floating-point length included: equal input must go through
// the same arithmetic, so no tolerance is needed. A new codec field has to be added here, or a
// difference in it goes unnoticed.
bool sameFacts(const AudioDuration& a, const AudioDuration& b) {
  const auto x = a.getCodec();
  const auto y = b.getCodec();
  return a.getDuration() == b.getDuration() && a.getTotalPts() == b.getTotalPts() &&
         x.codecName == y.codecName && x.codecId == y.codecId && x.sampleRate == y.sampleRate &&
         x.channels == y.channels && x.bitRate == y.bitRate && x.frameSize == y.frameSize &&
         x.channelLayout == y.channelLayout && x.sampleFormat == y.sampleFormat &&
         x.extraData == y.extraData && x.timeBaseDen == y.timeBaseDen &&
         x.timeBaseNum == y.timeBaseNum && x.streamIndex == y.streamIndex;
}

}  // namespace

TEST(AudioDuration, CodecFactsOfEachFormat) {
  struct Case {
    const char* file;
    const char* codec;
    AVCodecID id;
    int rate;
    int channels;
    uint64_t layout;
    double seconds;
  } cases[] = {
      {"stereo_44100.mp3", "mp3", AV_CODEC_ID_MP3, 44100, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"mono_22050.mp3", "mp3", AV_CODEC_ID_MP3, 22050, 1, AV_CH_LAYOUT_MONO, 3.0},
      // ADTS states no length: the demuxer estimates it from the bit rate.
      {"stereo_44100.aac", "aac", AV_CODEC_ID_AAC, 44100, 2, AV_CH_LAYOUT_STEREO, 3.12},
      {"stereo_48000.m4a", "aac", AV_CODEC_ID_AAC, 48000, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"stereo_44100.flac", "flac", AV_CODEC_ID_FLAC, 44100, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"surround51_48000.flac", "flac", AV_CODEC_ID_FLAC, 48000, 6, AV_CH_LAYOUT_5POINT1_BACK, 2.0},
      {"stereo_44100.ogg", "vorbis", AV_CODEC_ID_VORBIS, 44100, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"stereo_48000.opus", "opus", AV_CODEC_ID_OPUS, 48000, 2, AV_CH_LAYOUT_STEREO, 3.0},
      // A plain 16-bit WAV header names no speakers: the order is unspecified, so no mask.
      {"stereo_44100_s16.wav", "pcm_s16le", AV_CODEC_ID_PCM_S16LE, 44100, 2, 0, 3.0},
      {"stereo_48000_s24.wav", "pcm_s24le", AV_CODEC_ID_PCM_S24LE, 48000, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"stereo_44100_f32.wav", "pcm_f32le", AV_CODEC_ID_PCM_F32LE, 44100, 2, AV_CH_LAYOUT_STEREO, 3.0},
      {"mono_22050_s16.wav", "pcm_s16le", AV_CODEC_ID_PCM_S16LE, 22050, 1, 0, 3.0},
      {"surround51_48000_s16.wav", "pcm_s16le", AV_CODEC_ID_PCM_S16LE, 48000, 6, AV_CH_LAYOUT_5POINT1_BACK, 2.0},
      {"video_with_audio.mp4", "aac", AV_CODEC_ID_AAC, 48000, 2, AV_CH_LAYOUT_STEREO, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AudioDuration d(fixture(c.file));
    const auto info = d.getCodec();
    EXPECT_EQ(info.codecName, c.codec);
    EXPECT_EQ(info.codecId, static_cast<uint64_t>(c.id));
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.channelLayout, c.layout);
    // Encoders pad and prime, so the stated length is close to, not exactly, the signal's.
    EXPECT_NEAR(d.getDuration(), c.seconds, 0.1);
    // An assertion, not an expectation, because the next check divides by this value. A failure
    // ends the whole test, so later rows do not run.
    ASSERT_GT(info.timeBaseDen, 0);
    // Length and tick count must agree through the time base: at 1/44100, 132300 ticks make 3.0
    // seconds.
    EXPECT_DOUBLE_EQ(d.getDuration(),
                     static_cast<double>(info.timeBaseNum) / info.timeBaseDen * static_cast<double>(d.getTotalPts()));
  }
}

// When only the container states a length, the tick count is in microseconds while the time base
// stays the stream's. Two seconds give about 2000000 ticks beside a time base of 1/1000, so
// multiplying the two, as the format table does, would yield 2000 seconds here.
TEST(AudioDuration, ContainerOnlyLengthIsInMicroseconds) {
  AudioDuration d(fixture("container_duration.mka"));
  EXPECT_NEAR(d.getDuration(), 2.0, 0.01);
  EXPECT_EQ(d.getTotalPts(), static_cast<int64_t>(std::llround(d.getDuration() * 1000000.0)));
  EXPECT_EQ(d.getCodec().timeBaseDen, 1000);  // still the stream's own time base
  EXPECT_EQ(d.getCodec().timeBaseNum, 1);
}

// A missing length is no error: construction succeeds, both length values are zero, and the codec
// facts can still be read.
TEST(AudioDuration, UnknownLengthIsZeroButFactsRemain) {
  AudioDuration d(fixture("no_duration.mka"));
  EXPECT_EQ(d.getDuration(), 0.0);
  EXPECT_EQ(d.getTotalPts(), 0);
  EXPECT_EQ(d.getCodec().codecName, "flac");
  EXPECT_EQ(d.getCodec().channels, 2);
}

TEST(AudioDuration, BytesAndPathGiveTheSameFacts) {
  for (const char* file : {"stereo_44100.mp3", "stereo_44100.aac", "stereo_48000.m4a", "stereo_44100.flac",
                           "stereo_44100.ogg", "stereo_48000.opus", "stereo_48000_s24.wav",
                           "surround51_48000_s16.wav", "video_with_audio.mp4", "container_duration.mka",
                           "truncated.mp3"}) {
    SCOPED_TRACE(file);
    AudioDuration fromPath(fixture(file));
    // The byte buffer is a temporary that ends with this declaration, so the facts compared below
    // must be held by the object itself.
    AudioDuration fromBytes(readBytes(fixture(file)));
    EXPECT_TRUE(sameFacts(fromPath, fromBytes));
  }
}

TEST(AudioDuration, ExtraDataIsCopiedWhenPresent) {
  // AAC in an MP4 container keeps its decoder configuration outside the packets, while plain PCM
  // needs none.
  EXPECT_FALSE(AudioDuration(fixture("stereo_48000.m4a")).getCodec().extraData.empty());
  EXPECT_TRUE(AudioDuration(fixture("stereo_44100_s16.wav")).getCodec().extraData.empty());
}
