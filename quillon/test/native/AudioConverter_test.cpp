// WAV images of track bytes, read back by ffprobe and sox and compared with
// the ffmpeg command line's own 16-bit decoding.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <cstring>
#include <stdexcept>

#include "AudioConverter.h"
#include "AudioTestFiles.h"

using namespace audio_test;

namespace {

// Owns the converter's buffer and frees it with libav's own function, which accepts null. A copy
// would free the same buffer twice, so it is passed by reference.
struct WavImage {
  uint8_t* data = nullptr;
  int32_t size = 0;
  ~WavImage() { av_free(data); }
};

// Returns void because the ASSERT macros need that, and hands the image back through the
// parameter. A failed ASSERT leaves only this function, so callers must check HasFatalFailure
// before they use the image.
void convert(const std::vector<uint8_t>& bytes, WavImage& image) {
  AudioConverter converter(11);
  ASSERT_EQ(converter.encodeToWav(bytes.data(), static_cast<int32_t>(bytes.size()), &image.data, &image.size), 0);
  ASSERT_NE(image.data, nullptr);
  // A plain WAV header takes 12 + 24 + 8 = 44 bytes, so anything larger carries sample data.
  ASSERT_GT(image.size, 44);
}

// A command that yields no output becomes an empty string, which matches none of the expected
// texts, so the comparison fails instead of the test throwing.
std::string probe(const std::string& path) {
  return mixloom_test::commandOutput("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,"
                                     "bits_per_sample -of default=nw=1 '" + path + "'",
                                     "ffprobe")
      .value_or("");
}

// The channel count and rate are those the WAV must keep from the source file.
struct WavCase {
  const char* file;
  int channels;
  int rate;
};

class WavConversion : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavConversion, KeepsRateAndChannelsAndEveryDecodedSample) {
  const WavCase c = GetParam();
  const auto bytes = readBytes(fixture(c.file));
  WavImage image;
  convert(bytes, image);
  if (HasFatalFailure()) return;
  // The four bytes between the two tags hold a size and are not compared here.
  EXPECT_EQ(std::memcmp(image.data, "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(image.data + 8, "WAVE", 4), 0);
  const std::string path = scratch(std::string(c.file) + ".wav");
  writeBytes(path, image.data, static_cast<size_t>(image.size));
  // The file is exactly the returned length.
  EXPECT_EQ(readBytes(path).size(), static_cast<size_t>(image.size));

  // The expected text has sample_rate before channels, because ffprobe prints fields in its own
  // order and not in the order requested.
  EXPECT_EQ(probe(path), "codec_name=pcm_s16le\nsample_rate=" + std::to_string(c.rate) +
                             "\nchannels=" + std::to_string(c.channels) + "\nbits_per_sample=16\n");
  // Each call prints one property on its own line, so a stereo file at 44100 Hz gives 44100, 2, 16
  // and the encoding.
  const auto sox = mixloom_test::commandOutput("sox --i -r '" + path + "' && sox --i -c '" + path + "' && sox --i -b '" +
                                                   path + "' && sox --i -e '" + path + "'",
                                               "sox");
  EXPECT_EQ(sox.value_or(""), std::to_string(c.rate) + "\n" + std::to_string(c.channels) +
                                  "\n16\nSigned Integer PCM\n");

  // The PCM is what the ffmpeg command line decodes to 16 bits, to the last
  // sample: the decoder's and the encoder's tails are drained.
  const auto reference = mixloom_test::commandOutput(
      "ffmpeg -nostdin -hide_banner -loglevel error -i '" + fixture(c.file) + "' -f s16le -", "ffmpeg");
  const auto pcm = mixloom_test::commandOutput(
      "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f s16le -", "ffmpeg");
  // Both outputs must exist before they are dereferenced below.
  ASSERT_TRUE(reference && pcm);
  EXPECT_EQ(pcm->size(), reference->size());
  // Compared as a bool so that a mismatch does not print the whole binary content.
  EXPECT_TRUE(*pcm == *reference) << c.file;
}

// The set mixes lossy and lossless formats, and the six-channel file would show any downmix to
// stereo.
INSTANTIATE_TEST_SUITE_P(Fixtures, WavConversion,
                         ::testing::Values(WavCase{"stereo_44100.mp3", 2, 44100}, WavCase{"mono_22050.mp3", 1, 22050},
                                           WavCase{"stereo_44100.flac", 2, 44100},
                                           WavCase{"stereo_48000.m4a", 2, 48000},
                                           WavCase{"surround51_48000.flac", 6, 48000},
                                           WavCase{"stereo_44100.ogg", 2, 44100}));

TEST(WavConversionHeader, StereoCompressedTrackHasTheCdByteRate) {
  const auto bytes = readBytes(fixture("stereo_44100.mp3"));
  WavImage image;
  convert(bytes, image);
  if (HasFatalFailure()) return;
  uint16_t format, channels, bits;
  uint32_t rate, byteRate;
  // Fields are copied out at their fixed header offsets, which avoids unaligned reads. WAV stores
  // them little-endian, so the comparison relies on a little-endian host.
  std::memcpy(&format, image.data + 20, 2);
  std::memcpy(&channels, image.data + 22, 2);
  std::memcpy(&rate, image.data + 24, 4);
  std::memcpy(&byteRate, image.data + 28, 4);
  std::memcpy(&bits, image.data + 34, 2);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 44100u);
  // 44100 frames a second x 2 channels x 2 bytes a sample = 176400.
  EXPECT_EQ(byteRate, 176400u);
  EXPECT_EQ(bits, 16);
}

TEST(WavConversionStreams, DecodesTheAudioStreamWhenAnotherComesFirst) {
  // Puts video in stream 0 and audio in stream 1, so a converter that simply took the first stream
  // would fail.
  const auto bytes = makeWithFfmpeg("-f lavfi -i testsrc=d=1:s=32x32 -i '" + fixture("mono_22050.mp3") +
                                        "' -map 0:v -map 1:a -c:v mjpeg -c:a copy -shortest",
                                    "video_first.mkv");
  ASSERT_FALSE(bytes.empty());
  WavImage image;
  convert(bytes, image);
  if (HasFatalFailure()) return;
  const std::string path = scratch("video_first.wav");
  writeBytes(path, image.data, static_cast<size_t>(image.size));
  EXPECT_EQ(probe(path), "codec_name=pcm_s16le\nsample_rate=22050\nchannels=1\nbits_per_sample=16\n");
  // Mono 16-bit at 22050 Hz is 44100 bytes a second, so this asks for roughly half a second of
  // sound or more.
  EXPECT_GT(image.size, 22050);
}

TEST(WavConversionErrors, LeavesTheResultUntouchedOnFailure) {
  AudioConverter converter(12);
  // The address of a local and the size -7 are recognisable starting values, so any write by the
  // failing call would show. `out` is never freed, because it does not point to allocated memory.
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  int32_t size = -7;
  const std::vector<uint8_t> text(5000, 'q');
  std::string message;
  try {
    converter.encodeToWav(text.data(), static_cast<int32_t>(text.size()), &out, &size);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "Error opening the input");
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(size, -7);
}

TEST(WavConversionDamage, TruncatedAndCorruptedTracksNeverCrash) {
  // This style runs the death test in a freshly started process, which suits a program that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"stereo_44100.mp3", "stereo_48000.m4a", "stereo_44100.flac", "stereo_48000.opus"}) {
    const auto bytes = readBytes(fixture(name));
    ASSERT_FALSE(bytes.empty()) << name;
    // The conversions run in a child process, so a crash fails the expectation for this one file
    // and the loop goes on.
    EXPECT_EXIT(
        {
          AudioConverter converter(13);
          uint32_t seed = 99;
          for (int round = 0; round < 8; ++round) {
            auto damaged = bytes;
            // Round 0 is empty, round 4 keeps half of the file and round 7 keeps 7/8 of it.
            damaged.resize(round == 0 ? 0 : bytes.size() * static_cast<size_t>(round) / 8);
            // Only rounds 4 to 7 also overwrite up to 30 bytes. The check for empty data keeps the
            // modulo below from dividing by zero.
            for (int i = 0; round > 3 && i < 30 && !damaged.empty(); ++i) {
              // The fixed starting seed and wrapping unsigned arithmetic give the same damage on
              // every run, so a failure can be repeated.
              seed = seed * 1664525u + 1013904223u;
              damaged[seed % damaged.size()] = static_cast<uint8_t>(seed >> 24);
            }
            uint8_t* out = nullptr;
            int32_t size = 0;
            try {
              // Either outcome is accepted, a converted image or a runtime_error; another
              // exception type or a crash keeps the child from reaching its exit with code 0.
              converter.encodeToWav(damaged.data(), static_cast<int32_t>(damaged.size()), &out, &size);
              av_free(out);
            } catch (const std::runtime_error&) {
            }
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

}  // namespace
