#include "AudioTagAudio.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "TestFiles.h"

namespace amberlode {
namespace {

using testing::fixture;
using testing::readBytes;

TEST(AudioTagAudio, TagsDoNotCountButEveryAudioByteDoes) {
  // The same tone and encoder settings, one file tagged by ffmpeg (INFO list
  // and ID3 chunk), the other bare.
  EXPECT_TRUE(sameAudio(fixture("untagged.wav"), fixture("tagged_ffmpeg.wav")));
  EXPECT_TRUE(sameAudio(fixture("untagged.flac"), fixture("untagged.flac")));
  EXPECT_FALSE(sameAudio(fixture("untagged.wav"), fixture("stereo_44100_s16.wav")));
  EXPECT_FALSE(sameAudio(fixture("untagged.mp3"), fixture("untagged.flac")));

  const std::vector<uint8_t> whole = readBytes(fixture("untagged.wav"));
  std::vector<uint8_t> flipped = whole;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 4);
  EXPECT_TRUE(sameAudio(whole, readBytes(fixture("tagged_ffmpeg.wav"))));
  EXPECT_FALSE(sameAudio(whole, flipped));
  EXPECT_FALSE(sameAudio(whole, cut));
}

TEST(AudioTagAudio, InputWithoutAudioThrows) {
  EXPECT_THROW(sameAudio(fixture("garbage.bin"), fixture("garbage.bin")), std::exception);
  EXPECT_THROW(sameAudio(fixture("video_only.mp4"), fixture("video_only.mp4")), std::exception);
}

}  // namespace
}  // namespace amberlode
