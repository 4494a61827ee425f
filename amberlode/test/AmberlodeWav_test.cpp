/*
 * Checks the 16-bit decode and the writer that lays its result out as a stereo WAV file. Samples
 * are compared with an ffmpeg decode of the same input; header fields and sample positions are
 * read back by read32 and sampleAt from the bytes wavOf builds. The size limit is checked on
 * numbers alone, with no audio behind it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Amberlode.h"
#include "FfmpegReference.h"
#include "TestFiles.h"
#include "WavFile.h"

using namespace amberlode;
using amberlode::testing::ffmpegDecode;
using amberlode::testing::fixture;
using amberlode::testing::interleave;

namespace {

// Little-endian: the loop starts at the highest byte and shifts its way down, so 80 BB 00 00 reads
// as 48000.
uint32_t read32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

// The two bytes join as an int from 0 to 65535 and the cast restores the sign: FF FF is 65535,
// then -1.
int16_t sampleAt(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// writeStereoWav is given no length, so the buffer must have its full size before the call.
std::vector<uint8_t> wavOf(const AmberlodeWav& decoded) {
  std::vector<uint8_t> bytes(stereoWavSize(decoded.getSamplesPerChannel()));
  writeStereoWav(decoded, bytes.data());
  return bytes;
}

}  // namespace

TEST(AmberlodeWav, SixteenBitSamplesMatchFfmpeg) {
  for (const char* name : {"stereo_44100_s16.wav", "stereo_44100.flac", "stereo_44100.mp3", "stereo_48000.opus"}) {
    SCOPED_TRACE(name);
    AmberlodeWav decoded(fixture(name), 44100);
    const auto reference = ffmpegDecode<int16_t>(fixture(name), "s16le", 2, 44100);
    const auto ours = interleave(decoded.getChannelData());
    // The sizes count interleaved values, so 4 allows two stereo frames. Both are made signed
    // first, as a size_t difference would wrap below zero.
    ASSERT_LE(std::abs(static_cast<long>(ours.size()) - static_cast<long>(reference.size())), 4);
    int worst = 0;
    for (size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
      worst = std::max(worst, std::abs(ours[i] - reference[i]));
    }
    EXPECT_LE(worst, 1);  // rounding of the float to 16-bit step may differ by one
  }
}

TEST(AmberlodeWav, HeaderFieldsAndLayout) {
  AmberlodeWav decoded(fixture("stereo_44100.flac"), 48000);
  const std::vector<uint8_t> bytes = wavOf(decoded);
  const int64_t n = decoded.getSamplesPerChannel();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(44 + 4 * n));
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(read32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(read32(bytes, 16), 16u);
  EXPECT_EQ(read32(bytes, 20), 1u | (2u << 16));  // PCM, two channels
  EXPECT_EQ(read32(bytes, 24), 48000u);
  EXPECT_EQ(read32(bytes, 28), 192000u);
  // Two 16-bit fields in one word, the first in the low half: 4 bytes per frame, then 16 bits per
  // sample.
  EXPECT_EQ(read32(bytes, 32), 4u | (16u << 16));
  EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
  EXPECT_EQ(read32(bytes, 40), static_cast<uint32_t>(4 * n));
  for (int64_t i : {int64_t{0}, n / 2, n - 1}) {
    EXPECT_EQ(sampleAt(bytes, 44 + 4 * i), decoded.getChannelData()[0][i]);
    EXPECT_EQ(sampleAt(bytes, 46 + 4 * i), decoded.getChannelData()[1][i]);
  }
}

TEST(AmberlodeWav, MonoIsWrittenToBothSidesAndSurroundKeepsTheFirstTwo) {
  AmberlodeWav mono(fixture("mono_22050_s16.wav"), 22050);
  const auto monoBytes = wavOf(mono);
  AmberlodeWav surround(fixture("surround51_48000_s16.wav"), 48000);
  const auto surroundBytes = wavOf(surround);
  ASSERT_EQ(surround.getChannels(), 6);
  for (int64_t i = 0; i < mono.getSamplesPerChannel(); i += 97) {
    ASSERT_EQ(sampleAt(monoBytes, 44 + 4 * i), sampleAt(monoBytes, 46 + 4 * i));
  }
  for (int64_t i = 0; i < surround.getSamplesPerChannel(); i += 97) {
    ASSERT_EQ(sampleAt(surroundBytes, 44 + 4 * i), surround.getChannelData()[0][i]);
    ASSERT_EQ(sampleAt(surroundBytes, 46 + 4 * i), surround.getChannelData()[1][i]);
  }
}

TEST(WavFile, SizeFieldsAreCheckedInSixtyFourBits) {
  // The RIFF size is 36 + 4n and must fit 32 bits: n = 1073741814 gives 4294967292, and one frame
  // more gives 4294967296, one past the maximum.
  const int64_t largest = (int64_t{0xFFFFFFFF} - 36) / 4;
  EXPECT_TRUE(fitsWavSizeFields(0));
  EXPECT_TRUE(fitsWavSizeFields(largest));
  EXPECT_FALSE(fitsWavSizeFields(largest + 1));
  EXPECT_FALSE(fitsWavSizeFields(int64_t{1} << 40));
  EXPECT_EQ(stereoWavSize(largest + 1), 44 + 4 * static_cast<uint64_t>(largest + 1));
}
