#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Amberlode.h"
#include "HandOverTrim.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;

namespace {

// Fills every block the result's channels are given with one byte from
// construction to destruction. A sample the decode left unwritten keeps
// that byte, so two decodes under different bytes differ exactly there.
class FreshBytes {
 public:
  explicit FreshBytes(int byte) { mixloom::unfilledFreshBytePattern().store(byte); }
  ~FreshBytes() { mixloom::unfilledFreshBytePattern().store(-1); }
  FreshBytes(const FreshBytes&) = delete;
  FreshBytes& operator=(const FreshBytes&) = delete;
};

template <class Channel>
std::vector<unsigned char> bytesOf(const std::vector<Channel>& channels) {
  std::vector<unsigned char> out;
  for (const auto& channel : channels) {
    const auto* first = reinterpret_cast<const unsigned char*>(channel.data());
    out.insert(out.end(), first, first + channel.size() * sizeof(channel[0]));
  }
  return out;
}

// The result's bytes decoded with every fresh block filled with `byte`.
template <class Decoder>
std::vector<unsigned char> decodedUnder(int byte, const std::string& file, int rate) {
  const FreshBytes fill(byte);
  const Decoder decoded(file, rate);
  EXPECT_GT(decoded.getSamplesPerChannel(), 0);
  for (const auto& channel : decoded.getChannelData()) {
    EXPECT_EQ(static_cast<int64_t>(channel.size()), decoded.getSamplesPerChannel());
  }
  return bytesOf(decoded.getChannelData());
}

struct FloatDecode : Amberlode {
  FloatDecode(const std::string& file, int rate) : Amberlode(file, rate, AV_NOPTS_VALUE) {}
};
using WavDecode = AmberlodeWav;

template <class Decoder>
void expectEveryByteWritten(const std::string& file, int rate) {
  const std::vector<unsigned char> plain = decodedUnder<Decoder>(-1, file, rate);
  const std::vector<unsigned char> ones = decodedUnder<Decoder>(0xA5, file, rate);
  const std::vector<unsigned char> others = decodedUnder<Decoder>(0x5A, file, rate);
  ASSERT_EQ(ones.size(), plain.size());
  ASSERT_EQ(others.size(), plain.size());
  EXPECT_TRUE(ones == plain);
  EXPECT_TRUE(others == plain);
}

}  // namespace

TEST(UnfilledChannels, TheFillShowsInGrowthThatNothingWrites) {
  // Without this the comparisons below could not fail.
  const FreshBytes fill(0xA5);
  mixloom::UnfilledBuffer<float> grown;
  grown.resize(1000);
  unsigned char first[sizeof(float)];
  std::memcpy(first, grown.data() + 999, sizeof first);
  for (unsigned char byte : first) EXPECT_EQ(byte, 0xA5);
}

// Short, damaged and resampled decodes, whose channels are sized ahead of
// each conversion and cut at the end: no byte of the room survives.
TEST(UnfilledChannels, NoByteOfAShortOrDamagedDecodeIsLeftUnwritten) {
  struct Case {
    const char* file;
    int rate;
  } cases[] = {
      {"truncated.mp3", 44100},          {"truncated.mp3", 48000},
      {"damaged_frame.flac", 44100},     {"damaged_short.flac", 22050},
      {"zeroed_range_alac.m4a", 44100},  {"truncated_stereo_44100_aac.aac", 44100},
      {"joined_44100_22050.mp3", 48000}, {"joined_stereo_mono.mp3", 44100},
      {"stereo_48000.opus", 44100},      {"surround51_48000.flac", 48000},
      {"stereo_44100_s16.wav", 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.rate));
    expectEveryByteWritten<FloatDecode>(fixture(c.file), c.rate);
    expectEveryByteWritten<WavDecode>(fixture(c.file), c.rate);
  }
}

// Long PCM and FLAC at their own rate are sized whole at once and decoded by
// segments; a WAV cut short makes the segments fail and the one decode from
// the start give the result instead.
TEST(UnfilledChannels, NoByteOfASegmentedOrAbandonedDecodeIsLeftUnwritten) {
  const auto dir = std::filesystem::temp_directory_path() / ("amberlode-unfilled-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removed however the test ends, a failed assertion included.
  const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> removal(
      &dir, [](const std::filesystem::path* path) { std::filesystem::remove_all(*path); });
  struct Case {
    const char* name;
    const char* codec;
    bool cut;
  } cases[] = {{"long.wav", "-c:a pcm_s16le", false}, {"long.flac", "-c:a flac", false},
               {"cut.wav", "-c:a pcm_s16le", true}, {"cut.flac", "-c:a flac", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "\"aevalsrc='0.6*sin(440*2*PI*t)+0.3*(random(0)-0.5)|0.5*sin(620*2*PI*t)':s=44100:d=75\" " +
        std::string(c.codec) + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    if (c.cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3 / 5 + 1);
    if (!c.cut) {
      EXPECT_GT(FloatDecode(path, 44100).getSegments(), 1);
    }
    expectEveryByteWritten<FloatDecode>(path, 44100);
    expectEveryByteWritten<WavDecode>(path, 44100);
  }
}
