#include "AudioTagAudio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "FfmpegReference.h"
#include "TestFiles.h"

namespace amberlode {
namespace {

using testing::fixture;
using testing::readBytes;

std::string written(const std::vector<uint8_t>& bytes) {
  std::string path = "/tmp/amberlode-tag-audio-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("no temporary file");
  close(fd);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

bool ffmpegDecodesTheSame(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::string left = written(a), right = written(b);
  const bool same = testing::ffmpegDecode<float>(left, "f32le", 2) == testing::ffmpegDecode<float>(right, "f32le", 2);
  std::remove(left.c_str());
  std::remove(right.c_str());
  return same;
}

// One whole MPEG frame from the middle of the stream (two syncs a frame apart).
std::vector<uint8_t> middleFrame(const std::vector<uint8_t>& mp3) {
  for (size_t at = mp3.size() / 2; at + 840 < mp3.size(); ++at) {
    if (mp3[at] != 0xFF || (mp3[at + 1] & 0xE0) != 0xE0) continue;
    for (size_t size : {417, 418}) {
      if (mp3[at + size] == 0xFF && mp3[at + size + 1] == mp3[at + 1]) return {mp3.begin() + at, mp3.begin() + at + size};
    }
  }
  throw std::runtime_error("no frame found");
}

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

// A plain MP3 (no Xing header) followed by a tag: the demuxer reads the tag
// as payload, so the bytes differ in every case; what counts is whether a
// decoder takes other samples from them, as ffmpeg's own decode shows.
TEST(AudioTagAudio, ChangedBytesCountWhenTheDecoderReadsThem) {
  const std::vector<uint8_t> audio = readBytes(fixture("untagged.mp3"));
  const auto withTail = [&](const std::string& tail, size_t flip = 0) {
    std::vector<uint8_t> out = audio;
    out.insert(out.end(), tail.begin(), tail.end());
    if (flip > 0) out[flip] ^= 0x5A;
    return out;
  };
  const std::string tag = "TAG" + std::string(125, 'a');
  const std::vector<uint8_t> frame = middleFrame(audio);
  const std::string frameBytes(frame.begin(), frame.end());
  const std::vector<uint8_t> original = withTail(tag);
  struct Case {
    const char* what;
    std::vector<uint8_t> updated;
    bool same;
  };
  const Case cases[] = {
      {"the tag's text changed", withTail("TAG" + std::string(125, 'b')), true},
      {"the tag grew", withTail("APETAGEX" + std::string(200, 'c') + tag), true},
      {"the tag dropped", withTail(""), true},
      {"a byte in the middle of the audio", withTail(tag, audio.size() / 2), false},
      {"a byte near the end of the audio", withTail(tag, audio.size() - 600), false},
      {"a tag a decoder takes for another frame", withTail(frameBytes + tag), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ffmpegDecodesTheSame(original, c.updated), c.same) << c.what << ": ffmpeg's decode";
    EXPECT_EQ(sameAudio(original, c.updated), c.same) << c.what;
  }
}

TEST(AudioTagAudio, InputWithoutAudioThrows) {
  EXPECT_THROW(sameAudio(fixture("garbage.bin"), fixture("garbage.bin")), std::exception);
  EXPECT_THROW(sameAudio(fixture("video_only.mp4"), fixture("video_only.mp4")), std::exception);
}

}  // namespace
}  // namespace amberlode
