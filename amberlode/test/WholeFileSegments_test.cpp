#include "WholeFileDecoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FfmpegReference.h"
#include "TestFiles.h"

using namespace amberlode;
using amberlode::testing::ffmpegDecode;
using amberlode::testing::interleave;
using amberlode::testing::readBytes;

namespace {

// The whole-file decoder with its segment threads chosen: 1 decodes from
// the start on the pipeline alone.
template <class Sample>
class Decode : public WholeFileDecoder<Sample> {
 public:
  template <class Input>
  Decode(const Input& input, int rate, int segments, int64_t startPts = AV_NOPTS_VALUE)
      : WholeFileDecoder<Sample>(input, rate, typename WholeFileDecoder<Sample>::Options{true, startPts, segments}) {}
};

// Long files made here by ffmpeg: a tone with noise, different in each
// channel, so that a sample put in the wrong place or channel shows.
class LongFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("amberlode-segments-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  static std::string make(const std::string& name, int channels, int rate, double seconds, const std::string& codec) {
    const std::string path = (dir / name).string();
    std::string expression = "0.6*sin(440*2*PI*t)+0.3*(random(0)-0.5)";
    if (channels == 2) expression += "|0.5*sin(620*2*PI*t+1)+0.2*(random(1)-0.5)";
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='" +
                                expression + "':s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
                                "\" " + codec + " '" + path + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return path;
  }

  static inline std::filesystem::path dir;
};

struct Case {
  const char* name;
  int channels;
  int rate;
  double seconds;
  const char* codec;
};

// Sample lengths no segment count divides, block sizes from small to large.
const Case kCases[] = {
    {"s16_stereo.wav", 2, 44100, 75.3, "-c:a pcm_s16le"},
    {"s24_mono.wav", 1, 48000, 61.01, "-c:a pcm_s24le"},
    {"f32_stereo.wav", 2, 48000, 64.7, "-c:a pcm_f32le"},
    {"stereo_4608.flac", 2, 44100, 70.123, "-c:a flac -frame_size 4608"},
    {"mono_1152.flac", 1, 44100, 62.5, "-c:a flac -frame_size 1152"},
    {"stereo_16384.flac", 2, 48000, 66.6, "-c:a flac -frame_size 16384 -compression_level 8"},
    {"stereo_alac.m4a", 2, 44100, 63.3, "-c:a alac"},
    {"mono_alac_24.m4a", 1, 48000, 61.7, "-c:a alac -sample_fmt s32p"},
};

template <class Sample>
size_t firstDifference(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

TEST_F(LongFiles, SegmentsJoinIntoTheSingleThreadDecodeAndFfmpegs) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name, c.channels, c.rate, c.seconds, c.codec);
    const Decode<float> single(file, c.rate, 1);
    const Decode<float> segmented(file, c.rate, 0);
    EXPECT_EQ(single.getSegments(), 1);
    EXPECT_GT(segmented.getSegments(), 1);
    ASSERT_EQ(segmented.getChannels(), c.channels);
    ASSERT_EQ(segmented.getSamplesPerChannel(), single.getSamplesPerChannel());
    for (const auto& channel : segmented.getChannelData()) {
      EXPECT_EQ(static_cast<int64_t>(channel.size()), segmented.getSamplesPerChannel());
    }
    EXPECT_TRUE(segmented.getChannelData() == single.getChannelData());

    const auto reference = ffmpegDecode<float>(file, "f32le", c.channels);
    const std::vector<float> ours = interleave(segmented.getChannelData());
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_EQ(firstDifference(ours, reference), ours.size()) << "first differing sample";

    // From bytes, in int16, and with every segment count, the same.
    const std::vector<uint8_t> bytes = readBytes(file);
    const Decode<float> fromBytes(bytes, c.rate, 0);
    EXPECT_GT(fromBytes.getSegments(), 1);
    EXPECT_TRUE(fromBytes.getChannelData() == single.getChannelData());
    for (int segments : {2, 3}) {
      const Decode<float> fewer(file, c.rate, segments);
      EXPECT_EQ(fewer.getSegments(), segments);
      EXPECT_TRUE(fewer.getChannelData() == single.getChannelData()) << segments;
    }
    const Decode<int16_t> wideSingle(file, c.rate, 1);
    const Decode<int16_t> wideSegmented(file, c.rate, 0);
    EXPECT_GT(wideSegmented.getSegments(), 1);
    EXPECT_TRUE(wideSegmented.getChannelData() == wideSingle.getChannelData());
    const auto wideReference = ffmpegDecode<int16_t>(file, "s16le", c.channels);
    EXPECT_TRUE(interleave(wideSegmented.getChannelData()) == wideReference);
  }
}

// Resampled output depends on what came before across any cut: one decode
// from the start gives it.
TEST_F(LongFiles, ResampledDecodesStayOnOneThread) {
  for (const Case& c : {kCases[0], kCases[3]}) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name, c.channels, c.rate, c.seconds, c.codec);
    const Decode<float> single(file, 32000, 1);
    const Decode<float> chosen(file, 32000, 0);
    EXPECT_EQ(chosen.getSegments(), 1);
    EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
  }
}

// Short files are not worth the extra inputs.
TEST_F(LongFiles, ShortFilesStayOnOneThread) {
  const std::string file = make("short.flac", 2, 44100, 59.0, "-c:a flac");
  EXPECT_EQ(Decode<float>(file, 44100, 0).getSegments(), 1);
}

TEST_F(LongFiles, TheStartPtsCountIsTheSingleThreadOne) {
  const std::string file = make("start.flac", 2, 44100, 70.0, "-c:a flac -frame_size 4096");
  for (int64_t startPts : {int64_t{0}, int64_t{1}, int64_t{44100 * 40 + 7}, int64_t{44100 * 69 + 4000}, int64_t{44100 * 80}}) {
    SCOPED_TRACE(startPts);
    const Decode<float> single(file, 44100, 1, startPts);
    const Decode<float> segmented(file, 44100, 0, startPts);
    EXPECT_GT(segmented.getSegments(), 1);
    EXPECT_EQ(segmented.getSampleCountAtStartPts(), single.getSampleCountAtStartPts());
  }
}

// Damage anywhere, in any segment: the result is what one decode from the
// start keeps, and ffmpeg keeps. (An M4A's index follows its audio: the
// damage stays in the audio.)
TEST_F(LongFiles, DamagedFlacAndAlacGiveTheSingleThreadResult) {
  struct Damaged {
    const char* name;
    const char* codec;
    std::vector<double> at;
  };
  for (const Damaged& d : {Damaged{"clean_alac.m4a", "-c:a alac", {0.1, 0.3, 0.55, 0.8}},
                           Damaged{"clean.flac", "-c:a flac -frame_size 4096", {0.1, 0.3, 0.55, 0.8, 0.99}}}) {
    const std::string clean = make(d.name, 2, 44100, 72.0, d.codec);
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(clean));
    for (double at : d.at) {
      SCOPED_TRACE(std::string(d.name) + " " + std::to_string(at));
      const std::string damaged = (dir / ("damaged_" + std::to_string(at) + "_" + d.name)).string();
      std::filesystem::copy_file(clean, damaged, std::filesystem::copy_options::overwrite_existing);
      {
        std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(static_cast<double>(size) * at));
        for (int i = 0; i < 3000; ++i) out.put(static_cast<char>((i * 37 + 11) & 0xff));
      }
      const Decode<float> single(damaged, 44100, 1);
      const Decode<float> chosen(damaged, 44100, 0);
      EXPECT_EQ(chosen.getSamplesPerChannel(), single.getSamplesPerChannel());
      EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
      const auto reference = ffmpegDecode<float>(damaged, "f32le", 2);
      EXPECT_TRUE(interleave(chosen.getChannelData()) == reference);
    }
  }
  const std::string clean = (dir / "clean.flac").string();
  const auto size = static_cast<std::streamoff>(std::filesystem::file_size(clean));
  // Cut short: the stated length is more than the file holds.
  const std::string truncated = (dir / "truncated.flac").string();
  std::filesystem::copy_file(clean, truncated, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(truncated, static_cast<uintmax_t>(size) * 7 / 10);
  const Decode<float> single(truncated, 44100, 1);
  const Decode<float> chosen(truncated, 44100, 0);
  EXPECT_EQ(chosen.getSegments(), 1);
  EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
  EXPECT_TRUE(interleave(chosen.getChannelData()) == ffmpegDecode<float>(truncated, "f32le", 2));
}

// A WAV whose header states more than the file holds: the last segment ends
// short, and the one decode from the start gives the result.
TEST_F(LongFiles, TruncatedWavGivesTheSingleThreadResult) {
  const std::string file = make("truncated.wav", 2, 44100, 70.0, "-c:a pcm_s16le");
  std::filesystem::resize_file(file, std::filesystem::file_size(file) * 3 / 5 + 1);
  const Decode<float> single(file, 44100, 1);
  const Decode<float> chosen(file, 44100, 0);
  EXPECT_EQ(chosen.getSegments(), 1);
  EXPECT_EQ(chosen.getSamplesPerChannel(), single.getSamplesPerChannel());
  EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
  EXPECT_TRUE(interleave(chosen.getChannelData()) == ffmpegDecode<float>(file, "f32le", 2));
}

// A FLAC whose stream header states less than its frames hold: a decode from
// the start gives every frame, as ffmpeg does, so the segments, which stop at
// the stated end, must not be taken.
TEST_F(LongFiles, FlacLongerThanItsHeaderSaysGivesEveryFrame) {
  const std::string file = make("understated.flac", 2, 44100, 140.0, "-c:a flac");
  {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[26];
    io.read(reinterpret_cast<char*>(head), sizeof head);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(head), 4), "fLaC");
    // The 36-bit sample count closes the stream information block.
    uint64_t total = (static_cast<uint64_t>(head[21] & 0x0f) << 32) | (static_cast<uint64_t>(head[22]) << 24) |
                     (static_cast<uint64_t>(head[23]) << 16) | (static_cast<uint64_t>(head[24]) << 8) | head[25];
    ASSERT_EQ(total, 140u * 44100u);
    // On a frame boundary (the encoder's frames are 4608 samples), so that no frame
    // crosses the stated end.
    total = 4608u * 861u;
    head[21] = static_cast<unsigned char>((head[21] & 0xf0) | ((total >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) head[22 + i] = static_cast<unsigned char>(total >> (24 - 8 * i));
    io.seekp(0);
    io.write(reinterpret_cast<char*>(head), sizeof head);
  }
  const Decode<float> single(file, 44100, 1);
  const Decode<float> chosen(file, 44100, 0);
  EXPECT_EQ(chosen.getSamplesPerChannel(), 140 * 44100);
  EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
  EXPECT_TRUE(interleave(chosen.getChannelData()) == ffmpegDecode<float>(file, "f32le", 2));
}

namespace {

// What ffprobe says of an MPEG audio file's packets: where each begins.
std::vector<int64_t> packetPositions(const std::string& file) {
  const std::string command =
      "ffprobe -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::vector<int64_t> positions;
  // One line a packet; a packet with side data ends its line with a comma
  // and is followed by an empty line.
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (line[0] >= '0' && line[0] <= '9') positions.push_back(std::strtoll(line, nullptr, 10));
  }
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return positions;
}

// A copy of an MP3 file whose LAME header states frames times its frame
// count.
std::string withStatedFrames(const std::string& file, const std::string& copy, double times) {
  std::vector<uint8_t> bytes = readBytes(file);
  const std::string text(bytes.begin(), bytes.end());
  size_t at = text.find("Info");
  if (at == std::string::npos) at = text.find("Xing");
  if (at == std::string::npos || at + 12 > bytes.size() || (bytes[at + 7] & 1) == 0) {
    throw std::runtime_error("no frame count in " + file);
  }
  uint32_t frames = 0;
  for (size_t i = 0; i < 4; ++i) frames = frames << 8 | bytes[at + 8 + i];
  frames = static_cast<uint32_t>(frames * times);
  for (size_t i = 0; i < 4; ++i) bytes[at + 8 + i] = static_cast<uint8_t>(frames >> (24 - 8 * i));
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return copy;
}

// The whole-file decoder with its MPEG audio segment cuts and pre-roll set.
template <class Sample>
class CutDecode : public WholeFileDecoder<Sample> {
 public:
  using Options = typename WholeFileDecoder<Sample>::Options;
  CutDecode(const std::string& file, int rate, int segments, std::vector<int64_t> starts, int preRoll)
      : WholeFileDecoder<Sample>(file, rate, Options{true, AV_NOPTS_VALUE, segments, std::move(starts), preRoll}) {}
};

// Every kind of MPEG audio stream the segments take: bit rates from the
// highest to the lowest (where the reservoir reaches back over several
// frames), VBR, mono, the half and quarter rates of MPEG-2 and 2.5, with
// the encoder's delay and padding stated in a LAME header (trimmed at both
// ends) and without one (kept), and a length just past where segments
// begin.
const Case kMpegCases[] = {
    {"cbr320.mp3", 2, 44100, 61.3, "-c:a libmp3lame -b:a 320k"},
    {"vbr.mp3", 2, 48000, 62.7, "-c:a libmp3lame -q:a 2"},
    {"low32k.mp3", 2, 44100, 63.1, "-c:a libmp3lame -b:a 32k"},
    {"mono.mp3", 1, 44100, 61.9, "-c:a libmp3lame -b:a 96k"},
    {"lsf22050.mp3", 2, 22050, 64.2, "-c:a libmp3lame -b:a 40k"},
    {"lsf24000_mono.mp3", 1, 24000, 62.2, "-c:a libmp3lame -b:a 24k"},
    {"mpeg25_11025.mp3", 1, 11025, 61.4, "-c:a libmp3lame -b:a 16k"},
    {"no_lame_header.mp3", 2, 44100, 62.4, "-c:a libmp3lame -b:a 128k -write_xing 0"},
    {"just_over.mp3", 2, 44100, 60.2, "-c:a libmp3lame -b:a 192k"},
};

}  // namespace

TEST_F(LongFiles, Mp3SegmentsJoinIntoTheSingleThreadDecodeAndFfmpegs) {
  for (const Case& c : kMpegCases) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name, c.channels, c.rate, c.seconds, c.codec);
    const Decode<float> single(file, c.rate, 1);
    const Decode<float> segmented(file, c.rate, 0);
    EXPECT_EQ(single.getSegments(), 1);
    EXPECT_GT(segmented.getSegments(), 1);
    ASSERT_EQ(segmented.getSamplesPerChannel(), single.getSamplesPerChannel());
    EXPECT_TRUE(segmented.getChannelData() == single.getChannelData());
    const auto reference = ffmpegDecode<float>(file, "f32le", c.channels);
    const std::vector<float> ours = interleave(segmented.getChannelData());
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_EQ(firstDifference(ours, reference), ours.size()) << "first differing sample";

    const std::vector<uint8_t> bytes = readBytes(file);
    const Decode<float> fromBytes(bytes, c.rate, 0);
    EXPECT_GT(fromBytes.getSegments(), 1);
    EXPECT_TRUE(fromBytes.getChannelData() == single.getChannelData());
    const Decode<float> two(file, c.rate, 2);
    EXPECT_EQ(two.getSegments(), 2);
    EXPECT_TRUE(two.getChannelData() == single.getChannelData());
    const Decode<int16_t> wide(file, c.rate, 0);
    EXPECT_GT(wide.getSegments(), 1);
    EXPECT_TRUE(interleave(wide.getChannelData()) == ffmpegDecode<int16_t>(file, "s16le", c.channels));
  }
}

// A segment of one packet right after the first (which carries the start
// skip) and one of the last packet alone (which carries the end trim).
TEST_F(LongFiles, Mp3CutsOnTheFirstAndLastPacketsStayExact) {
  for (const Case& c : {kMpegCases[0], kMpegCases[2], kMpegCases[7]}) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name, c.channels, c.rate, c.seconds, c.codec);
    const auto packets = static_cast<int64_t>(packetPositions(file).size());
    ASSERT_GT(packets, 100);
    const auto reference = ffmpegDecode<float>(file, "f32le", c.channels);
    for (const std::vector<int64_t>& starts : {std::vector<int64_t>{1, 2, packets - 1},
                                               std::vector<int64_t>{1, packets / 2, packets - 1}}) {
      const CutDecode<float> cut(file, c.rate, 4, starts, -1);
      EXPECT_EQ(cut.getSegments(), 4);
      EXPECT_TRUE(interleave(cut.getChannelData()) == reference);
    }
  }
}

// A pre-roll too short to rebuild the decoder's state: the check of the
// overlap refuses the segments, and the one decode gives the result.
TEST_F(LongFiles, Mp3PrerollTooShortFallsBackToTheSingleThreadDecode) {
  for (const Case& c : {kMpegCases[0], kMpegCases[2]}) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name, c.channels, c.rate, c.seconds, c.codec);
    const auto reference = ffmpegDecode<float>(file, "f32le", c.channels);
    for (int preRoll : {0, 1, 2}) {
      SCOPED_TRACE(preRoll);
      const CutDecode<float> shortPreRoll(file, c.rate, 4, {}, preRoll);
      EXPECT_EQ(shortPreRoll.getSegments(), 1);
      EXPECT_TRUE(interleave(shortPreRoll.getChannelData()) == reference);
    }
  }
}

// Damage in a packet a segment keeps, and in one it decodes only as its
// pre-roll: the result is what one decode from the start and ffmpeg give.
TEST_F(LongFiles, DamagedMp3GivesTheSingleThreadResult) {
  const Case c = kMpegCases[2];
  const std::string clean = make(c.name, c.channels, c.rate, c.seconds, c.codec);
  const std::vector<int64_t> positions = packetPositions(clean);
  const auto packets = static_cast<int64_t>(positions.size());
  // Packets in the middle of the second segment, and among the last ones
  // before the third segment's cut (its warm-up and its checked packets,
  // kept by the second).
  for (const int64_t damagedPacket : {packets * 3 / 8, packets / 2 - 3, packets / 2 - 1}) {
    for (const int64_t within : {int64_t{2}, int64_t{40}}) {
      SCOPED_TRACE(std::to_string(damagedPacket) + " +" + std::to_string(within));
      const std::string damaged = (dir / "damaged.mp3").string();
      std::filesystem::copy_file(clean, damaged, std::filesystem::copy_options::overwrite_existing);
      {
        std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(positions[static_cast<size_t>(damagedPacket)] + within));
        for (int i = 0; i < 24; ++i) out.put(static_cast<char>((i * 53 + 7) & 0xff));
      }
      const Decode<float> single(damaged, c.rate, 1);
      const CutDecode<float> chosen(damaged, c.rate, 4, {packets / 4, packets / 2, packets * 3 / 4}, -1);
      EXPECT_EQ(chosen.getSamplesPerChannel(), single.getSamplesPerChannel());
      EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
      EXPECT_TRUE(interleave(chosen.getChannelData()) == ffmpegDecode<float>(damaged, "f32le", c.channels));
    }
  }
}

// Where exactness is not shown, one decode from the start: a short file, a
// resampled decode, a watched start pts, a stream that changes its rate,
// one with a packet that is not a frame (two files joined end to end: the
// second one's tag begins a packet), a header stating half or twice the
// frames there are (the segments are cut and sized by it), layer II (its
// fixed-point decoder carries its rounding over the whole stream).
TEST_F(LongFiles, Mp3StaysOnOneThreadWhereSegmentsAreNotShownExact) {
  const std::string shortFile = make("short.mp3", 2, 44100, 59.0, "-c:a libmp3lame -b:a 128k");
  const std::string file = make(kMpegCases[0].name, 2, 44100, kMpegCases[0].seconds, kMpegCases[0].codec);
  const std::string tail = make("tail48k.mp3", 2, 48000, 20.0, "-c:a libmp3lame -b:a 128k -write_xing 0");
  const std::string head = make("head44k.mp3", 2, 44100, 60.5, "-c:a libmp3lame -b:a 128k -write_xing 0");
  const std::string longer = make("longer.mp3", 2, 44100, 130.0, "-c:a libmp3lame -b:a 128k");
  const std::string understated = withStatedFrames(longer, (dir / "understated.mp3").string(), 0.6);
  const std::string overstated = withStatedFrames(longer, (dir / "overstated.mp3").string(), 2.0);
  const std::string layer2 = make("layer2.mp2", 2, 44100, 61.6, "-c:a mp2 -b:a 192k");
  const std::string joined = (dir / "joined.mp3").string();
  ASSERT_EQ(std::system(("cat '" + head + "' '" + tail + "' > '" + joined + "'").c_str()), 0);
  const std::string tagged = make("tagged_tail.mp3", 2, 44100, 20.2, "-c:a libmp3lame -b:a 128k");
  const std::string joinedTagged = (dir / "joined_tagged.mp3").string();
  ASSERT_EQ(std::system(("cat '" + file + "' '" + tagged + "' > '" + joinedTagged + "'").c_str()), 0);
  struct Refusal {
    std::string file;
    int rate;
    int64_t startPts;
  };
  for (const Refusal& r : {Refusal{shortFile, 44100, AV_NOPTS_VALUE}, Refusal{file, 48000, AV_NOPTS_VALUE},
                           Refusal{file, 44100, 14112000LL * 30}, Refusal{joined, 44100, AV_NOPTS_VALUE},
                           Refusal{joinedTagged, 44100, AV_NOPTS_VALUE}, Refusal{understated, 44100, AV_NOPTS_VALUE},
                           Refusal{overstated, 44100, AV_NOPTS_VALUE}, Refusal{layer2, 44100, AV_NOPTS_VALUE}}) {
    SCOPED_TRACE(r.file + " " + std::to_string(r.rate) + " " + std::to_string(r.startPts));
    const Decode<float> single(r.file, r.rate, 1, r.startPts);
    const Decode<float> chosen(r.file, r.rate, 0, r.startPts);
    EXPECT_EQ(chosen.getSegments(), 1);
    EXPECT_TRUE(chosen.getChannelData() == single.getChannelData());
    EXPECT_EQ(chosen.getSampleCountAtStartPts(), single.getSampleCountAtStartPts());
    // ffmpeg's resampler is another one than ours: there only the decode
    // from the start is the reference.
    if (r.rate == 44100) {
      EXPECT_TRUE(interleave(chosen.getChannelData()) == ffmpegDecode<float>(r.file, "f32le", 2));
    }
  }
}

