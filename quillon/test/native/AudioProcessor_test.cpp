// The track byte decoder against the ffmpeg and ffprobe command lines, and on
// edge and damaged inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "AudioProcessor.h"
#include "AudioTestFiles.h"

using namespace audio_test;

namespace {

// The decoder takes its sizes as int32_t and this cast is unchecked, so it holds for inputs below
// 2 GiB.
int32_t size32(const std::vector<uint8_t>& bytes) { return static_cast<int32_t>(bytes.size()); }

// Returns the message of the std::runtime_error the action throws, or an empty string when nothing
// is thrown, so comparing with an expected message also catches a missing failure. An exception of
// another type is not caught here and fails the calling test.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// The interleaved float samples the ffmpeg command line decodes from a file.
std::vector<float> referenceSamples(const std::string& path) {
  const auto raw = mixloom_test::commandOutput(
      "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f f32le -", "ffmpeg");
  // The integer division drops a trailing partial float, and no output at all gives an empty list,
  // which the size comparison in the test then meets.
  std::vector<float> out(raw ? raw->size() / sizeof(float) : 0);
  if (raw) std::memcpy(out.data(), raw->data(), out.size() * sizeof(float));
  return out;
}

// start and length count sample frames, that is samples per channel, not bytes or interleaved
// floats. channels is the number of lists the decoder must return.
struct SliceCase {
  const char* file;
  int channels;
  int32_t start;
  int32_t length;
};

class SampleSlices : public ::testing::TestWithParam<SliceCase> {};

// ffmpeg decodes the whole file once and the test cuts the slice out of that, while the decoder is
// asked for the slice directly. Samples must be equal bit for bit in value, with no tolerance.
TEST_P(SampleSlices, EqualTheFfmpegDecodingOfTheSameRange) {
  const SliceCase c = GetParam();
  const auto bytes = readBytes(fixture(c.file));
  ASSERT_FALSE(bytes.empty()) << c.file;
  const auto reference = referenceSamples(fixture(c.file));
  AudioProcessor processor(7);
  const auto samples = processor.getSamples(bytes.data(), size32(bytes), c.start, c.length);
  ASSERT_EQ(samples.size(), static_cast<size_t>(c.channels));
  const size_t frames = reference.size() / static_cast<size_t>(c.channels);
  // The start is compared first because the subtraction is unsigned and would wrap for a start
  // past the end. For a track of 132300 frames, start 130000 with length 10000 leaves 2300
  // samples, and start 132300 leaves none.
  const size_t expected =
      static_cast<size_t>(c.start) >= frames ? 0 : std::min<size_t>(c.length, frames - static_cast<size_t>(c.start));
  for (int ch = 0; ch < c.channels; ++ch) {
    ASSERT_EQ(samples[ch].size(), expected) << "channel " << ch;
    for (size_t i = 0; i < expected; ++i) {
      // The reference is interleaved while the decoder returns one list per channel. For stereo
      // with start 10, sample 2 of channel 1 is reference index (10 + 2) * 2 + 1 = 25.
      ASSERT_EQ(samples[ch][i], reference[(static_cast<size_t>(c.start) + i) * c.channels + ch])
          << c.file << " channel " << ch << " sample " << c.start + static_cast<int32_t>(i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SampleSlices,
    ::testing::Values(SliceCase{"stereo_44100.mp3", 2, 0, 44100}, SliceCase{"stereo_44100.mp3", 2, 50000, 3000},
                      SliceCase{"mono_22050.mp3", 1, 1234, 5000}, SliceCase{"stereo_44100.flac", 2, 4095, 9000},
                      SliceCase{"surround51_48000.flac", 6, 100, 2000},
                      SliceCase{"stereo_44100_s16.wav", 2, 10, 70000},
                      SliceCase{"stereo_48000_s24.wav", 2, 3, 1000}, SliceCase{"stereo_44100_f32.wav", 2, 0, 1},
                      // Runs past the end: the lists stop with the track.
                      SliceCase{"stereo_44100_s16.wav", 2, 130000, 10000},
                      // At and beyond the last sample: empty lists.
                      SliceCase{"stereo_44100_s16.wav", 2, 132300, 10}));

// Four junk bytes cannot be opened as a track, which would give another message. Getting the range
// message therefore shows that start and length are checked before the bytes are looked at; a
// negative start and a zero length are both refused.
TEST(AudioProcessorSamples, RejectsAnInvalidRangeBeforeDecoding) {
  AudioProcessor processor(1);
  const uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(errorOf([&] { processor.getSamples(junk, 4, -1, 10); }), "Invalid start or length");
  EXPECT_EQ(errorOf([&] { processor.getSamples(junk, 4, 0, 0); }), "Invalid start or length");
}

TEST(AudioProcessorSamples, ScalesIntegerFormatsToTheUnitRange) {
  std::vector<uint8_t> s16;
  // 16-bit samples are divided by 32768, so -32768 becomes exactly -1, 16384 becomes 0.5 and 32767
  // stays just below 1. Each expected value is exact in a float, so plain equality works. The cast
  // to uint16_t keeps the two's complement bits for put16.
  for (int16_t v : {int16_t(-32768), int16_t(0), int16_t(16384), int16_t(32767)}) put16(s16, static_cast<uint16_t>(v));
  const auto s16Wav = wavImage(1, 1, 8000, 16, s16);
  // 8-bit WAV samples are unsigned with silence at 128, so the value is (v - 128) / 128: 0 gives
  // -1, 255 gives 127/128 and 64 gives -0.5.
  const std::vector<uint8_t> u8 = {0, 128, 255, 64};
  const auto u8Wav = wavImage(1, 1, 8000, 8, u8);
  AudioProcessor processor(2);
  const auto a = processor.getSamples(s16Wav.data(), size32(s16Wav), 0, 4);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  const auto b = processor.getSamples(u8Wav.data(), size32(u8Wav), 0, 4);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f, -0.5f}));
}

TEST(AudioProcessorSamples, RefusesDoubleSamplesThatTheInformationStillDescribes) {
  // Format 3 with 64 bits is IEEE double. Eight frames of two channels at 8 bytes each take 8 * 16
  // = 128 bytes, which is where the expected totalSamples of 8 comes from.
  std::vector<uint8_t> data(8 * 16, 0);
  const auto wav = wavImage(3, 2, 8000, 64, data);
  AudioProcessor processor(3);
  EXPECT_EQ(errorOf([&] { processor.getSamples(wav.data(), size32(wav), 0, 4); }), "Unsupported sample format");
  const auto info = processor.getAudioInformation(wav.data(), size32(wav));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 8000);
  EXPECT_EQ(info.totalSamples, 8);
}

// One ffprobe line per frame: pkt_pos, pkt_size, nb_samples.
std::vector<FrameInfo> probeFrames(const std::string& path) {
  const auto text = mixloom_test::commandOutput(
      "ffprobe -v error -select_streams a:0 -show_frames -show_entries frame=pkt_pos,pkt_size,nb_samples "
      "-of csv=p=0 '" + path + "'",
      "ffprobe");
  std::vector<FrameInfo> frames;
  // A failed ffprobe run becomes empty text and so an empty list, which the test refuses before it
  // compares anything.
  std::istringstream lines(text.value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    FrameInfo f{};
    // The field order of csv output follows ffprobe's own frame section.
    std::istringstream fields(line);
    std::string a, b, c;
    std::getline(fields, a, ',');
    std::getline(fields, b, ',');
    std::getline(fields, c, ',');
    // std::stoi throws on a field that does not begin with a number, so an unknown position or
    // size stops the test instead of being read as 0.
    f.byteOffset = std::stoi(a);
    f.byteLength = std::stoi(b);
    f.samples = std::stoi(c);
    frames.push_back(f);
  }
  return frames;
}

class FrameIndex : public ::testing::TestWithParam<const char*> {};

TEST_P(FrameIndex, MatchesFfprobeEntryByEntry) {
  const std::string path = fixture(GetParam());
  const auto bytes = readBytes(path);
  AudioProcessor processor(4);
  const auto info = processor.getAudioInformation(bytes.data(), size32(bytes));
  const auto probed = probeFrames(path);
  ASSERT_FALSE(probed.empty());
  // ffprobe also drains the decoder at the end; the index covers the frames
  // that came out of packets, so it may miss only the held-back tail.
  ASSERT_LE(info.frames.size(), probed.size());
  // The 2 is added on the left because sizes are unsigned and subtracting could wrap. With 100
  // probed frames, an index of 98, 99 or 100 entries is accepted.
  ASSERT_GE(info.frames.size() + 2, probed.size());
  int64_t total = 0;
  for (size_t i = 0; i < info.frames.size(); ++i) {
    EXPECT_EQ(info.frames[i].byteOffset, probed[i].byteOffset) << "frame " << i;
    EXPECT_EQ(info.frames[i].byteLength, probed[i].byteLength) << "frame " << i;
    EXPECT_EQ(info.frames[i].samples, probed[i].samples) << "frame " << i;
    // frameIx must equal the entry's place in the list, counted from zero.
    EXPECT_EQ(info.frames[i].frameIx, static_cast<int32_t>(i));
    total += info.frames[i].samples;
  }
  // totalSamples has to be the sum over the index entries, so it agrees with what was decoded and
  // not with a duration the container declares.
  EXPECT_EQ(info.totalSamples, total);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FrameIndex,
                         ::testing::Values("stereo_44100.mp3", "mono_22050.mp3", "stereo_44100.flac",
                                           "stereo_48000.m4a", "stereo_44100.aac", "stereo_44100_s16.wav"));

// An MP3 frame at 44100 Hz holds 1152 samples, so the tolerance below allows two frames, 2304
// samples, either side of 132300.
TEST(AudioProcessorInformation, ReportsTheStreamFacts) {
  const auto bytes = readBytes(fixture("stereo_44100.mp3"));
  AudioProcessor processor(5);
  const auto info = processor.getAudioInformation(bytes.data(), size32(bytes));
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.bitRate, 192000);
  // Three seconds, give or take the encoder's padding frames.
  EXPECT_NEAR(static_cast<double>(info.totalSamples), 3 * 44100, 2 * 1152);
}

TEST(AudioProcessorInformation, NamesWhatIsWrongWithTheInput) {
  AudioProcessor processor(6);
  const std::vector<uint8_t> text(3000, 'x');
  EXPECT_EQ(errorOf([&] { processor.getAudioInformation(text.data(), size32(text)); }), "Error opening the input");
  EXPECT_EQ(errorOf([&] { processor.getSamples(text.data(), size32(text), 0, 10); }), "Error opening the input");
  // A null pointer with size 0 must take the same error path as unreadable bytes.
  EXPECT_EQ(errorOf([&] { processor.getAudioInformation(nullptr, 0); }), "Error opening the input");
  // A Matroska file with just a video stream opens without trouble, so the failure has to come
  // from the later search for an audio stream and carries its own message.
  const auto video = makeWithFfmpeg("-f lavfi -i testsrc=d=0.2:s=32x32 -c:v mjpeg", "video_only.mkv");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(errorOf([&] { processor.getAudioInformation(video.data(), size32(video)); }), "Audio stream not found");
}

TEST(AudioProcessorInformation, DecodesOnlyTheBytesItIsGiven) {
  // The size given, not the buffer behind it, bounds the read: half a file
  // indexes about half the frames.
  const auto bytes = readBytes(fixture("stereo_44100_s16.wav"));
  AudioProcessor processor(8);
  const auto whole = processor.getAudioInformation(bytes.data(), size32(bytes));
  // The WAV header still declares the full data size here, so the shorter read can come only from
  // the size argument. PCM frames all take the same number of bytes, hence half the bytes give
  // about half the samples; the tolerance covers the header and a cut packet.
  const auto half = processor.getAudioInformation(bytes.data(), size32(bytes) / 2);
  EXPECT_NEAR(static_cast<double>(half.totalSamples), whole.totalSamples / 2.0, 2048);
}

// 252 seconds at 2.5 ms a packet make about 100800 packets. The stream is silence at a low bit
// rate, which keeps the file small despite that number.
TEST(AudioProcessorInformation, StopsTheIndexAfterTheLastCountedPacket) {
  // 2.5 ms Opus packets: a little over 100000 of them.
  const auto bytes =
      makeWithFfmpeg("-f lavfi -i anullsrc=r=48000:cl=mono -t 252 -c:a libopus -frame_duration 2.5 -b:a 6k",
                     "many_packets.opus");
  ASSERT_FALSE(bytes.empty());
  const auto packets = mixloom_test::commandOutput(
      "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
          scratch("many_packets.opus") + "'",
      "ffprobe");
  ASSERT_TRUE(packets);
  // The limit is tested only if the file really holds more packets than kMaxPackets, so this is
  // checked with ffprobe's own count before the index is judged.
  ASSERT_GT(std::stoi(*packets), AudioProcessor::kMaxPackets + 300);
  AudioProcessor processor(9);
  const auto info = processor.getAudioInformation(bytes.data(), size32(bytes));
  // The decoder swallows the first few packets whole (the stream's pre-skip),
  // so the index holds a little under one entry per counted packet.
  EXPECT_LE(info.frames.size(), static_cast<size_t>(AudioProcessor::kMaxPackets));
  EXPECT_GE(info.frames.size(), static_cast<size_t>(AudioProcessor::kMaxPackets - 5));
  int64_t total = 0;
  for (const auto& f : info.frames) total += f.samples;
  EXPECT_EQ(info.totalSamples, total);
  // A 2.5 ms packet at 48000 Hz decodes to 120 samples, so a larger total would mean that decoding
  // went on past the last counted packet. The product is formed in 64 bits.
  EXPECT_LE(info.totalSamples, int64_t{AudioProcessor::kMaxPackets} * 120);
}

// Cut and damaged copies of real tracks, each decoded in a child process so
// a crash fails the test instead of ending the run.
TEST(AudioProcessorDamage, TruncatedAndCorruptedTracksNeverCrash) {
  // In this style the child runs the test binary again and repeats this test up to the death
  // assertion, so the code before EXPECT_EXIT must behave the same in parent and child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"stereo_44100.mp3", "stereo_48000.m4a", "stereo_44100.flac", "stereo_44100.ogg",
                           "stereo_44100.aac", "stereo_48000_s24.wav"}) {
    const auto bytes = readBytes(fixture(name));
    // The child relies on this: with an empty file, bytes.size() - 1 would wrap and the modulo
    // below would divide by zero.
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EXIT(
        {
          std::mt19937 random(1234);
          AudioProcessor processor(10);
          for (size_t cut : {size_t{0}, size_t{1}, size_t{12}, size_t{100}, size_t{700}, bytes.size() / 3,
                             bytes.size() - 1}) {
            // Refusing a cut file with std::runtime_error is an accepted outcome. A signal or an
            // exception of another type keeps the child from reaching exit code 0 and so fails the
            // test.
            try {
              processor.getAudioInformation(bytes.data(), static_cast<int32_t>(cut));
              processor.getSamples(bytes.data(), static_cast<int32_t>(cut), 0, 100000);
            } catch (const std::runtime_error&) {
            }
          }
          for (int round = 0; round < 6; ++round) {
            // Each round damages a fresh copy, so damage does not add up over rounds. At most 40
            // bytes change, since positions can repeat, and the fixed seed makes each run damage
            // the same ones.
            auto damaged = bytes;
            for (int i = 0; i < 40; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
            try {
              processor.getAudioInformation(damaged.data(), static_cast<int32_t>(damaged.size()));
              processor.getSamples(damaged.data(), static_cast<int32_t>(damaged.size()), 1000, 50000);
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
