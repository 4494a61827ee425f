/*
 * Feeds bit-flipped and truncated copies of tagged and untagged audio fixtures to the tag reader
 * and writer, in memory and through a file path. A write that reports an error must leave the
 * exact input bytes, in the returned vector or on disk. An in-memory write that reports none must
 * keep the same audio. What the read returns is not checked; it only has to get through the
 * damage.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "AudioTag.h"
#include "AudioTagAudio.h"
#include "TestFiles.h"

namespace amberlode {
namespace {

using testing::fixture;
using testing::readBytes;

// Damaged copies of tagged files, written in-process so that the sanitizer
// builds see every read the tag checks make; the Node suite runs the same
// kind of damage in child processes.
std::vector<std::vector<uint8_t>> damaged(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  uint32_t seed = 2024;
  // Unsigned arithmetic wraps at 32 bits, so each run flips the same bits and a failure can be
  // repeated.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int m = 0; m < 6; ++m) {
    std::vector<uint8_t> copy = bytes;
    // Copy 0 is hit within its first 2048 bytes and copy 5 within its first 12288, or anywhere in
    // a shorter file. The input must not be empty, since span is a divisor below.
    const size_t span = std::min<size_t>(copy.size(), 2048u * (m + 1));
    for (int f = 0; f < 8; ++f) copy[next() % span] ^= static_cast<uint8_t>(1u << (next() % 8));
    out.push_back(std::move(copy));
  }
  for (double keep : {0.02, 0.3, 0.9}) {
    out.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * keep));
  }
  return out;
}

TEST(AudioTagDamage, ARefusedWriteChangesNothingAndAnAcceptedOneKeepsTheAudio) {
  const AudioTag tagger;
  AudioTags tags;
  tags.title = "Damaged";
  tags.bpm = 121;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("amberlode-damage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"tagged_ffmpeg.mp3", "tagged_ffmpeg.flac", "tagged_ffmpeg.m4a", "tagged_ffmpeg.ogg",
                           "tagged_ffmpeg.wav", "untagged.aiff"}) {
    int index = 0;
    for (const std::vector<uint8_t>& bytes : damaged(readBytes(fixture(name)))) {
      SCOPED_TRACE(std::string(name) + " #" + std::to_string(index));
      std::string readError;
      tagger.read(bytes, readError);

      std::string error;
      const std::vector<uint8_t> result = tagger.write(bytes, tags, error);
      if (!error.empty()) {
        EXPECT_EQ(result, bytes) << error;
      } else {
        EXPECT_TRUE(sameAudio(bytes, result));
      }

      const std::filesystem::path file = dir / (std::to_string(index++) + "-" + name);
      // The temporary stream is flushed and closed at the end of this statement, before the tagger
      // opens the path.
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::string pathError;
      tagger.write(file.string(), tags, pathError);
      if (!pathError.empty()) {
        EXPECT_EQ(readBytes(file.string()), bytes) << pathError;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace amberlode
