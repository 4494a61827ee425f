/*
 * Tests how an input is opened and read, from a path or from bytes in memory. The MemoryReader
 * tests call the read and seek callbacks directly, with no decoder involved. The others open
 * fixtures through OpenedInput, which exposes the contexts, and openFailure, which turns the
 * outcome of an open into a string. They cover error messages, the choice of stream, reopening as
 * an earlier open found it, thread counts and file descriptors.
 */
#include "AudioBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>
#include <numeric>

#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::fixture;
using amberlode::testing::readBytes;

namespace {

// Exposes the opened contexts so the tests can see which stream was chosen.
class OpenedInput : public AudioBase {
 public:
  using AudioBase::AudioBase;
  const AVFormatContext* format() const { return formatContext; }
  const AVCodecContext* codec() const { return codecContext; }
};

// Gives the exception's message, or "(opened)" when nothing was thrown, so that success and
// failure compare as strings. Callers build a temporary inside the function they pass, so an input
// that did open is closed again before this returns. Exceptions of other types pass through and
// fail the test.
std::string openFailure(const std::function<void()>& open) {
  try {
    open();
  } catch (const AudioContextException& e) {
    return e.what();
  }
  return "(opened)";
}

}  // namespace

TEST(MemoryReader, ReadsInPlaceUntilEndOfFile) {
  std::vector<uint8_t> bytes(10);
  // Each byte holds its own offset, so the values read show where in the input they came from.
  std::iota(bytes.begin(), bytes.end(), 0);
  MemoryReader reader{bytes.data(), bytes.data(), bytes.size(), bytes.size()};
  uint8_t out[8] = {};

  EXPECT_EQ(AudioBase::readPacket(&reader, out, 8), 8);
  EXPECT_EQ(out[7], 7);
  // With 2 of the 10 bytes left, a request for 8 returns the short count; the end of file is
  // reported only by the next read, which finds nothing.
  EXPECT_EQ(AudioBase::readPacket(&reader, out, 8), 2);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(AudioBase::readPacket(&reader, out, 8), AVERROR_EOF);
}

TEST(MemoryReader, SeekTable) {
  std::vector<uint8_t> bytes(100);
  // A seek that succeeds returns 0, not the new position, and a refused one returns -1 and leaves
  // the reader where it was. From 10, SEEK_CUR by -11 would land at -1 and is refused; SEEK_END by
  // -30 lands at 100 - 30 = 70. AVSEEK_SIZE returns the total size without moving, and an unknown
  // whence is refused.
  struct Case {
    int64_t start;
    int64_t offset;
    int whence;
    int64_t result;
    int64_t positionAfter;
  } cases[] = {
      {10, 40, SEEK_SET, 0, 40},     {10, 100, SEEK_SET, 0, 100},  // the end itself is allowed
      {10, 101, SEEK_SET, -1, 10},   {10, -1, SEEK_SET, -1, 10},
      {10, 5, SEEK_CUR, 0, 15},      {10, -11, SEEK_CUR, -1, 10},
      {10, 0, SEEK_END, 0, 100},     {10, -30, SEEK_END, 0, 70},
      {10, 1, SEEK_END, -1, 10},     {10, 0, AVSEEK_SIZE, 100, 10},
      {10, 0, 7, -1, 10},
  };
  for (const Case& c : cases) {
    MemoryReader reader{bytes.data(), bytes.data() + c.start, bytes.size() - c.start, bytes.size()};
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " whence " + std::to_string(c.whence));
    EXPECT_EQ(AudioBase::seekPacket(&reader, c.offset, c.whence), c.result);
    EXPECT_EQ(reader.current - reader.start, c.positionAfter);
    // Position and remaining bytes must always add up to the size: a seek to 40 leaves 60. If they
    // drifted apart, a later read could run past the buffer or end early.
    EXPECT_EQ(reader.remaining, bytes.size() - c.positionAfter);
  }
}

TEST(MemoryReader, SeekToEndThenReadIsEndOfFile) {
  std::vector<uint8_t> bytes(16);
  MemoryReader reader{bytes.data(), bytes.data(), bytes.size(), bytes.size()};
  uint8_t out[4];
  ASSERT_EQ(AudioBase::seekPacket(&reader, 0, SEEK_END), 0);
  EXPECT_EQ(AudioBase::readPacket(&reader, out, 4), AVERROR_EOF);
}

TEST(AudioBase, OpenFailuresCarryTheirMessage) {
  const std::string missing = fixture("does-not-exist.mp3");
  struct Case {
    std::string name;
    std::function<void()> open;
    // An open from a path names that path when the input cannot be opened; an open from bytes has
    // none to name. A missing audio stream gives the same message for both.
    std::string message;
  } cases[] = {
      {"missing path", [&] { OpenedInput(missing, 0); }, "Could not open input file: " + missing},
      {"empty bytes", [] { OpenedInput(std::vector<uint8_t>{}, 0); }, "Could not open input"},
      {"garbage bytes", [] { OpenedInput(readBytes(fixture("garbage.bin")), 0); }, "Could not open input"},
      {"garbage path", [] { OpenedInput(fixture("garbage.bin"), 0); },
       "Could not open input file: " + fixture("garbage.bin")},
      {"video without audio", [] { OpenedInput(fixture("video_only.mp4"), 0); }, "Could not find audio stream"},
      {"video without audio, bytes", [] { OpenedInput(readBytes(fixture("video_only.mp4")), 0); },
       "Could not find audio stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openFailure(c.open), c.message);
  }
}

TEST(AudioBase, PicksTheAudioStreamOfAFilm) {
  OpenedInput input(fixture("video_with_audio.mp4"), 1);
  // bestAudioStream takes a pointer to non-const, while the accessor hands out a const one, hence
  // the cast.
  const int index = bestAudioStream(const_cast<AVFormatContext*>(input.format()));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(input.codec()->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(input.codec()->codec_id, AV_CODEC_ID_AAC);
}

// A reopen in the container an earlier open found, analysing only the
// first packet, is kept only when it finds the same stream that open did.
TEST(AudioBase, AReopenAsFoundTakesOnlyTheStreamTheFirstOpenFound) {
  struct Case {
    const char* found;
    const char* reopened;
    bool same;
  } cases[] = {
      {"stereo_44100_s16.wav", "stereo_44100_s16.wav", true},
      {"stereo_48000_s24.wav", "stereo_48000_s24.wav", true},
      {"surround51_48000_s16.wav", "surround51_48000_s16.wav", true},
      {"stereo_44100.flac", "stereo_44100.flac", true},
      {"zeroed_range_alac.m4a", "zeroed_range_alac.m4a", true},
      {"video_with_audio.mp4", "video_with_audio.mp4", true},
      // Another rate, sample format, channel count or codec in the same
      // container.
      {"stereo_44100_s16.wav", "stereo_48000_s24.wav", false},
      {"stereo_44100_s16.wav", "stereo_44100_f32.wav", false},
      {"stereo_44100_s16.wav", "mono_22050_s16.wav", false},
      {"stereo_44100_s16.wav", "long_44100_adpcm_ms.wav", false},
      {"stereo_44100.flac", "surround51_48000.flac", false},
      // Another container fails to open as the first one.
      {"stereo_44100.flac", "stereo_44100_s16.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.found) + " / " + c.reopened);
    const OpenedInput first(fixture(c.found), 1);
    // The path and the bytes are tried separately because they are opened by different
    // constructors; both must accept or refuse the stream alike.
    const std::string failure = openFailure([&] { OpenedInput(fixture(c.reopened), 1, first); });
    const std::string fromBytes = openFailure([&] { OpenedInput(readBytes(fixture(c.reopened)), 1, first); });
    if (!c.same) {
      // For a mismatch only the refusal matters, not its message, which may come from the
      // container or from the stream comparison.
      EXPECT_NE(failure, "(opened)");
      EXPECT_NE(fromBytes, "(opened)");
      // Skips the reopen below, whose constructor would throw outside openFailure.
      continue;
    }
    EXPECT_EQ(failure, "(opened)");
    EXPECT_EQ(fromBytes, "(opened)");
    // The inputs opened inside openFailure are already gone, so one more is opened and kept to
    // compare its contexts with the first.
    const OpenedInput again(fixture(c.reopened), 1, first);
    // Comparing pointers is enough: libavformat has one static description for each demuxer.
    EXPECT_EQ(again.format()->iformat, first.format()->iformat);
    EXPECT_EQ(again.codec()->codec_id, first.codec()->codec_id);
    EXPECT_EQ(again.codec()->sample_rate, first.codec()->sample_rate);
    EXPECT_EQ(again.codec()->sample_fmt, first.codec()->sample_fmt);
    EXPECT_EQ(av_channel_layout_compare(&again.codec()->ch_layout, &first.codec()->ch_layout), 0);
  }
}

TEST(AudioBase, ThreadCountZeroMeansEveryHardwareThread) {
  OpenedInput automatic(fixture("stereo_44100.flac"), 0);
  OpenedInput single(fixture("stereo_44100.flac"), 1);
  // The count is read from the opened codec context, so the 0 passed in must have been replaced by
  // a real number of threads.
  EXPECT_EQ(automatic.codec()->thread_count, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(single.codec()->thread_count, 1);
}

TEST(AudioBase, ProtocolLookingFileNameOpensAsAFile) {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The name has to be relative: FFmpeg takes text before a colon as a protocol, but a leading
  // directory puts a slash before the colon and the name would no longer look like one.
  ASSERT_EQ(chdir(MIXLOOM_FIXTURES), 0);
  std::string failure = openFailure([] { OpenedInput("AC:DC - Track.mp3", 0); });
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked and later tests find it unchanged.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(failure, "(opened)");
}

TEST(AudioBase, RepeatedOpensLeaveNoFileOpen) {
  const std::vector<uint8_t> bytes = readBytes(fixture("stereo_44100.mp3"));
  const int before = amberlode::testing::openFileDescriptors();
  for (int i = 0; i < 1000; ++i) {
    OpenedInput fromPath(fixture("stereo_44100.mp3"), 1);
    OpenedInput fromBytes(bytes, 1);
    // This open fails only after the container was opened, so the constructor has to release the
    // file on its way out. A descriptor lost per round would add up to 1000 in the final count.
    openFailure([] { OpenedInput(fixture("video_only.mp4"), 1); });
  }
  EXPECT_EQ(amberlode::testing::openFileDescriptors(), before);
}
