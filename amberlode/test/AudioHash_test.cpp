/*
 * Checks that AudioHash yields the SHA-256 of a file's decoded samples, by comparing it with the
 * ffmpeg and sha256sum commands run on the same fixture. Further tests cover the effect of the
 * sample rate and the two errors the constructor throws.
 */
#include "AudioHash.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;

namespace {

// sha256sum over what the ffmpeg command line decodes at rate.
std::string referenceHash(const std::string& file, int rate, int channels) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + file + "' -f f32le -ac " +
                              std::to_string(channels) + " -ar " + std::to_string(rate) + " - | sha256sum";
  FILE* pipe = popen(command.c_str(), "r");
  char out[65] = {};
  // Reads just the 64 hex digits and leaves the file name that sha256sum prints after them.
  // Shorter output gives a shorter string, which fails the comparison.
  const size_t got = fread(out, 1, 64, pipe);
  pclose(pipe);
  return std::string(out, got);
}

}  // namespace

TEST(AudioHash, EqualsSha256OfFfmpegsDecodedAudio) {
  // Each row uses the file's own rate and channel count, so the reference involves no rate change
  // or downmix.
  struct Case {
    const char* file;
    int rate;
    int channels;
  } cases[] = {
      {"stereo_44100.mp3", 44100, 2}, {"stereo_44100.flac", 44100, 2}, {"mono_22050_s16.wav", 22050, 1},
      {"stereo_48000.opus", 48000, 2}, {"surround51_48000.flac", 48000, 6}, {"stereo_44100.ogg", 44100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AudioHash hash(fixture(c.file), c.rate);
    EXPECT_EQ(hash.getHash().size(), 64u);
    EXPECT_EQ(hash.getHash().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash.getHash(), referenceHash(fixture(c.file), c.rate, c.channels));
  }
}

TEST(AudioHash, RateChangesTheDigest) {
  EXPECT_NE(AudioHash(fixture("stereo_44100.mp3"), 44100).getHash(),
            AudioHash(fixture("stereo_44100.mp3"), 48000).getHash());
}

TEST(AudioHash, Failures) {
  try {
    AudioHash hash(fixture("video_only.mp4"), 44100);
    // ADD_FAILURE() does not return, so the second case runs even if this one fails.
    ADD_FAILURE() << "hashed";
  } catch (const AudioContextException& e) {
    EXPECT_STREQ(e.what(), "Could not find audio stream");
  }
  try {
    AudioHash hash(fixture("stereo_44100.mp3"), 0);
    ADD_FAILURE() << "hashed";
  } catch (const AudioContextException& e) {
    EXPECT_STREQ(e.what(), "Could not initialize resampler");
  }
}
