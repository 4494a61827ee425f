/*
 * Checks the read and seek callbacks directly on small vectors, then opens real containers through
 * CustomInput and compares the demuxed packets with what ffprobe counts in the same file. A
 * VectorStream stands for the caller's stream, and inputOver builds the same bytes into an input
 * in each supported way, so one set of expectations covers them all. The last tests make opens
 * fail, by bad input or by a limited allocator, and look at what is left behind. The FFmpeg log
 * level and allocation limit are process-wide, so a test that lowers the limit must restore it.
 */
#include "CustomInput.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "FixtureFiles.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

using namespace mixloom::ffmpeg;

namespace {

using mixloom_test::fixture;
using mixloom_test::readBytes;

// A stream over a vector, as an application framework's file stream is;
// it counts the moves the demuxer asks for.
class VectorStream : public ByteStream {
 public:
  explicit VectorStream(std::vector<uint8_t> content, bool knowsSize = true)
      : bytes(std::move(content)), sizeKnown(knowsSize) {}

  int read(uint8_t* buffer, int size) override {
    // The count is what is left from at, capped by size. With 10 bytes and at 8, a request for 8
    // gives 2, and at the end it gives 0, which readStream turns into AVERROR_EOF.
    const int64_t count = std::min<int64_t>(size, static_cast<int64_t>(bytes.size()) - at);
    if (count <= 0) return 0;
    std::copy_n(bytes.data() + at, count, buffer);
    at += count;
    return static_cast<int>(count);
  }
  int64_t position() override { return at; }
  bool setPosition(int64_t position) override {
    // Counted before the bounds check, so a refused move counts too. The end itself is a valid
    // position, as it is in seekTarget.
    ++moves;
    if (position < 0 || position > static_cast<int64_t>(bytes.size())) return false;
    at = position;
    return true;
  }
  // The -1 makes seekTarget drop its upper bound and refuse SEEK_END, which leaves setPosition as
  // the only guard against going past the end.
  int64_t size() override { return sizeKnown ? static_cast<int64_t>(bytes.size()) : -1; }

  std::vector<uint8_t> bytes;
  bool sizeKnown;
  int64_t at = 0;
  int moves = 0;
};

// Totals that both demuxAudio and probeAudio fill, so the two can be compared. Only demuxAudio
// sets last.
struct Demuxed {
  int packets = 0;
  int64_t bytes = 0;
  int last = 0;  // what av_read_frame said at the end
};

// Every packet of the first audio stream, as the demuxer hands them over.
Demuxed demuxAudio(AVFormatContext* format) {
  Demuxed out;
  // Packets read ahead here are buffered by libavformat and come back from av_read_frame, so the
  // count below still starts at the first one. On failure last stays 0, which also fails a
  // caller's check for AVERROR_EOF.
  if (avformat_find_stream_info(format, nullptr) < 0) {
    ADD_FAILURE() << "no stream information";
    return out;
  }
  const int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  // Any negative code ends the loop, so last is what tells a proper end of file from a read error.
  while ((out.last = av_read_frame(format, packet.get())) >= 0) {
    if (packet->stream_index == audio) {
      ++out.packets;
      out.bytes += packet->size;
    }
    // Each successful read hands over a reference to packet data, also for streams that are not
    // counted, and it must be dropped before the packet is reused.
    av_packet_unref(packet.get());
  }
  return out;
}

// The same count from ffprobe, which reads the file by itself.
Demuxed probeAudio(const std::string& path) {
  Demuxed out;
  const auto listed = mixloom_test::commandOutput(
      "ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 '" + path + "'", "ffprobe");
  // Without output the counts stay 0, so a caller that needs a real reference must check that
  // packets is above 0.
  if (!listed) return out;
  std::istringstream lines(*listed);
  // Each line holds the size of one packet: lines of 417 and 418 give 2 packets and 835 bytes.
  // Blank lines are skipped because std::stoll throws on them.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++out.packets;
    out.bytes += std::stoll(line);
  }
  return out;
}

// The three ways of handing the bytes of one file to a CustomInput.
enum class Source { callerBytes, ownedBytes, stream };
// A new Source value must be added here and in inputOver, whose switch has no default and would
// leave input null.
const Source kSources[] = {Source::callerBytes, Source::ownedBytes, Source::stream};
const char* name(Source source) {
  switch (source) {
    case Source::callerBytes: return "caller's bytes";
    case Source::ownedBytes: return "owned bytes";
    default: return "stream";
  }
}

// Member order matters: input is destroyed first, while the stream or bytes it reads through are
// still alive.
struct Opened {
  std::vector<uint8_t> bytes;
  std::unique_ptr<VectorStream> stream;
  std::unique_ptr<CustomInput> input;
};

Opened inputOver(Source source, std::vector<uint8_t> bytes) {
  Opened o;
  o.bytes = std::move(bytes);
  switch (source) {
    // The pointer goes to the vector's heap block, which stays put when the Opened is moved out to
    // the caller.
    case Source::callerBytes: o.input = std::make_unique<CustomInput>(o.bytes.data(), o.bytes.size()); break;
    case Source::ownedBytes:
      // Nothing of the caller's is left to read from.
      o.input = std::make_unique<CustomInput>(std::move(o.bytes));
      o.bytes.clear();
      break;
    case Source::stream:
      // The stream copies the bytes and lives on the heap, so the address CustomInput keeps
      // remains valid after the return.
      o.stream = std::make_unique<VectorStream>(o.bytes);
      o.input = std::make_unique<CustomInput>(*o.stream);
      break;
  }
  return o;
}

class CustomInputTest : public ::testing::Test {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};

}  // namespace

// Runs one table through both callbacks over 100 bytes. From 10, SEEK_CUR by 91 aims at 101 and is
// refused, while SEEK_END by -30 lands on 70. INT64_MAX from the end is refused before the
// addition, since the base of 100 exceeds INT64_MAX - INT64_MAX, which is 0.
TEST(MemoryAndStreamSeeks, AnswerAlikeAndStayInBounds) {
  struct Case {
    int64_t start;
    int64_t offset;
    int whence;
    bool moves;
    int64_t positionAfter;  // also the result of a move
  } cases[] = {
      {10, 40, SEEK_SET, true, 40},
      {10, 100, SEEK_SET, true, 100},  // the end itself
      {10, 101, SEEK_SET, false, 10},
      {10, -1, SEEK_SET, false, 10},
      {10, 5, SEEK_CUR, true, 15},
      {10, -10, SEEK_CUR, true, 0},
      {10, -11, SEEK_CUR, false, 10},
      {10, 91, SEEK_CUR, false, 10},
      {10, 0, SEEK_END, true, 100},
      {10, -30, SEEK_END, true, 70},
      {10, -101, SEEK_END, false, 10},
      {10, 1, SEEK_END, false, 10},
      {10, INT64_MAX, SEEK_END, false, 10},
      {10, 20, SEEK_SET | AVSEEK_FORCE, true, 20},
      {10, 0, 7, false, 10},
  };
  std::vector<uint8_t> bytes(100);
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " whence " + std::to_string(c.whence));
    // The fields must agree with each other: starting at 10 leaves 90 of the 100 bytes remaining.
    MemoryReader reader{bytes.data(), bytes.data() + c.start, bytes.size() - c.start, bytes.size()};
    VectorStream stream(bytes);
    stream.at = c.start;

    const int64_t fromMemory = seekMemory(&reader, c.offset, c.whence);
    const int64_t fromStream = seekStream(&stream, c.offset, c.whence);
    if (c.moves) {
      EXPECT_EQ(fromMemory, c.positionAfter);
      EXPECT_EQ(fromStream, c.positionAfter);
    } else {
      EXPECT_LT(fromMemory, 0);
      EXPECT_LT(fromStream, 0);
    }
    // Checked after refusals too, where the position must still be 10. A move to 40 must also
    // bring remaining to 60, or later reads would stop at the wrong byte.
    EXPECT_EQ(reader.current - reader.start, c.positionAfter);
    EXPECT_EQ(reader.remaining, bytes.size() - static_cast<uint64_t>(c.positionAfter));
    EXPECT_EQ(stream.at, c.positionAfter);
  }
}

TEST(MemoryAndStreamSeeks, SizeIsAnsweredWithoutMoving) {
  std::vector<uint8_t> bytes(100);
  MemoryReader reader{bytes.data(), bytes.data() + 10, 90, 100};
  VectorStream stream(bytes);
  stream.at = 10;
  EXPECT_EQ(seekMemory(&reader, 0, AVSEEK_SIZE), 100);
  EXPECT_EQ(seekStream(&stream, 0, AVSEEK_SIZE), 100);
  EXPECT_EQ(seekMemory(&reader, 0, AVSEEK_SIZE | AVSEEK_FORCE), 100);
  EXPECT_EQ(reader.current - reader.start, 10);
  EXPECT_EQ(stream.at, 10);
  // An unchanged position could also come from moving away and back; a count of 0 shows that
  // setPosition was not called at all.
  EXPECT_EQ(stream.moves, 0);
}

TEST(MemoryAndStreamSeeks, AStreamOfUnknownLengthRefusesTheEndButMovesFromTheStart) {
  VectorStream stream(std::vector<uint8_t>(100), false);
  stream.at = 10;
  EXPECT_LT(seekStream(&stream, 0, AVSEEK_SIZE), 0);
  EXPECT_LT(seekStream(&stream, -5, SEEK_END), 0);
  EXPECT_EQ(stream.at, 10);
  EXPECT_EQ(seekStream(&stream, 60, SEEK_SET), 60);
  // No bound is known here, so the stream itself refuses what it cannot reach.
  EXPECT_LT(seekStream(&stream, 200, SEEK_CUR), 0);
  // The target of 260 passed seekTarget, as no size was known, and setPosition refused it without
  // changing at.
  EXPECT_EQ(stream.at, 60);
  // 60 - 61 is -1, which seekTarget refuses before the stream is asked.
  EXPECT_LT(seekStream(&stream, -61, SEEK_CUR), 0);
}

TEST(MemoryAndStreamReads, GiveEverythingOnceThenEndOfFile) {
  std::vector<uint8_t> bytes(10);
  std::iota(bytes.begin(), bytes.end(), 0);
  MemoryReader reader{bytes.data(), bytes.data(), bytes.size(), bytes.size()};
  VectorStream stream(bytes);
  using Read = int (*)(void*, uint8_t*, int);
  const std::pair<Read, void*> readers[] = {{readMemory, &reader}, {readStream, &stream}};
  for (const auto& [read, opaque] : readers) {
    uint8_t out[8] = {};
    // A request for no bytes gives end of file even with data left, and consumes nothing: the next
    // read still starts at byte 0.
    EXPECT_EQ(read(opaque, out, 0), AVERROR_EOF);
    EXPECT_EQ(read(opaque, out, 8), 8);
    EXPECT_EQ(out[7], 7);
    // Only 2 of the 10 bytes are left, so the read is short and the rest of out keeps its old
    // values.
    EXPECT_EQ(read(opaque, out, 8), 2);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(read(opaque, out, 8), AVERROR_EOF);
    EXPECT_EQ(read(opaque, out, 8), AVERROR_EOF);
  }
  EXPECT_EQ(reader.remaining, 0u);
}

TEST(MemoryAndStreamReads, EndOfFileRightAfterASeekToTheEnd) {
  std::vector<uint8_t> bytes(16);
  MemoryReader reader{bytes.data(), bytes.data(), bytes.size(), bytes.size()};
  uint8_t out[4];
  ASSERT_EQ(seekMemory(&reader, 0, SEEK_END), 16);
  EXPECT_EQ(readMemory(&reader, out, 4), AVERROR_EOF);
  // Seeking back from the end must make bytes readable again: position 13 of 16 leaves 3, so a
  // request for 4 gives 3.
  ASSERT_EQ(seekMemory(&reader, -3, SEEK_CUR), 13);
  EXPECT_EQ(readMemory(&reader, out, 4), 3);
}

// mp3 and FLAC read forward; the MP4 file keeps its index after the audio,
// so the demuxer must seek to read it.
TEST_F(CustomInputTest, EveryPacketOfAFileReadWholeFromEachSource) {
  for (const char* file : {"stereo_44100.mp3", "stereo_44100.flac", "stereo_48000.m4a", "stereo_44100_s16.wav"}) {
    const Demuxed expected = probeAudio(fixture(file));
    // Stops a failed ffprobe run from passing as a match of zero with zero.
    ASSERT_GT(expected.packets, 0) << file;
    for (Source source : kSources) {
      SCOPED_TRACE(std::string(file) + " from " + name(source));
      Opened o = inputOver(source, readBytes(fixture(file)));
      ASSERT_EQ(o.input->open(1 << 16), OpenResult::opened);
      ASSERT_NE(o.input->format(), nullptr);
      const Demuxed got = demuxAudio(o.input->format());
      EXPECT_EQ(got.packets, expected.packets);
      EXPECT_EQ(got.bytes, expected.bytes);
      EXPECT_EQ(got.last, AVERROR_EOF);
    }
  }
}

TEST_F(CustomInputTest, AnIndexAfterTheAudioIsReachedThroughTheSeekCallback) {
  VectorStream stream(readBytes(fixture("stereo_48000.m4a")));
  CustomInput input(stream);
  ASSERT_EQ(input.open(4096), OpenResult::opened);
  // Size queries do not reach setPosition, and avio serves a seek within its buffered bytes
  // without the callback, so this counts moves that really reached the stream.
  EXPECT_GT(stream.moves, 0);
  EXPECT_EQ(demuxAudio(input.format()).last, AVERROR_EOF);
}

TEST_F(CustomInputTest, AStreamThatDoesNotKnowItsLengthStillReadsForward) {
  VectorStream stream(readBytes(fixture("stereo_44100.mp3")), false);
  CustomInput input(stream);
  ASSERT_EQ(input.open(4096), OpenResult::opened);
  const Demuxed got = demuxAudio(input.format());
  EXPECT_EQ(got.packets, probeAudio(fixture("stereo_44100.mp3")).packets);
  EXPECT_EQ(got.last, AVERROR_EOF);
}

TEST_F(CustomInputTest, FlagsAndOptionsReachTheDemuxer) {
  const std::vector<uint8_t> bytes = readBytes(fixture("stereo_44100.flac"));
  CustomInput input(bytes.data(), bytes.size());
  AVDictionary* options = nullptr;
  av_dict_set(&options, "probesize", "32", 0);
  av_dict_set(&options, "no_such_option", "1", 0);
  // avformat_open_input replaces the dictionary with the entries nobody consumed, which is why
  // options is passed by address and inspected afterwards.
  ASSERT_EQ(input.open(4096, AVFMT_FLAG_NOPARSE, &options), OpenResult::opened);
  EXPECT_EQ(input.format()->flags & (AVFMT_FLAG_NOPARSE | AVFMT_FLAG_CUSTOM_IO),
            AVFMT_FLAG_NOPARSE | AVFMT_FLAG_CUSTOM_IO);
  EXPECT_EQ(input.format()->probesize, 32);
  // What the demuxer did not take is handed back to the caller, who frees it.
  EXPECT_NE(av_dict_get(options, "no_such_option", nullptr, 0), nullptr);
  EXPECT_EQ(av_dict_get(options, "probesize", nullptr, 0), nullptr);
  av_dict_free(&options);
}

TEST_F(CustomInputTest, InputThatIsNoContainerIsNotOpened) {
  const std::vector<uint8_t> whole = readBytes(fixture("stereo_48000.m4a"));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"not media", readBytes(fixture("garbage.bin"))},
      // Cut before its index: the audio is there but nothing describes it.
      {"MP4 without its index", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2)},
  };
  for (const Case& c : cases) {
    for (Source source : kSources) {
      SCOPED_TRACE(std::string(c.what) + " from " + name(source));
      // Each source gets its own copy of the case's bytes, since the owned variant moves its
      // vector away.
      Opened o = inputOver(source, c.bytes);
      EXPECT_EQ(o.input->open(4096), OpenResult::notOpened);
      EXPECT_EQ(o.input->format(), nullptr);
    }
  }
}

TEST_F(CustomInputTest, ATruncatedBufferEndsAtItsLastByteWithEndOfFile) {
  const std::vector<uint8_t> whole = readBytes(fixture("stereo_44100.mp3"));
  const Demuxed complete = probeAudio(fixture("stereo_44100.mp3"));
  const Demuxed truncated = probeAudio(fixture("truncated.mp3"));
  // Makes sure the cut really lost audio; otherwise matching the truncated counts would prove
  // nothing.
  ASSERT_LT(truncated.bytes, complete.bytes);
  for (Source source : kSources) {
    SCOPED_TRACE(name(source));
    Opened o = inputOver(source, readBytes(fixture("truncated.mp3")));
    ASSERT_EQ(o.input->open(4096), OpenResult::opened);
    const Demuxed got = demuxAudio(o.input->format());
    EXPECT_EQ(got.packets, truncated.packets);
    EXPECT_EQ(got.bytes, truncated.bytes);
    EXPECT_EQ(got.last, AVERROR_EOF);
  }
  // A null pointer with a length reads as nothing rather than from address 0.
  CustomInput nothing(nullptr, whole.size());
  EXPECT_EQ(nothing.open(4096), OpenResult::notOpened);
}

// Each allocation of the open fails in turn as FFmpeg's allocation limit
// grows: every step is reached, in order, and each failure cleans up after
// itself (the address sanitizer's leak check sees what would remain).
TEST_F(CustomInputTest, EachStepOfTheOpenFailsCleanlyWhenItsAllocationDoes) {
  const std::vector<uint8_t> bytes = readBytes(fixture("stereo_44100.flac"));
  std::vector<OpenResult> seen;
  // Steps of 16 bytes up to 8192 keep the sweep from jumping over the narrow range of limits where
  // just one step fails; after that the limit grows by a quarter, 8192 to 10240 to 12800.
  for (size_t limit = 16; limit <= (1u << 20); limit += limit < 8192 ? 16 : limit / 4) {
    av_max_alloc(limit);
    CustomInput input(bytes.data(), bytes.size());
    // The I/O buffer is kept tiny so that it is the first allocation to fit. A large one would
    // keep failing until the limit also admitted the I/O context, and noIoContext would not be
    // seen.
    const OpenResult result = input.open(64);
    const bool cleared = input.format() == nullptr;
    // Lifted before the checks, because they and the rest of the process allocate under the same
    // limit.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(cleared, result != OpenResult::opened) << "limit " << limit;
    // Only changes are recorded, so a result that came back after a later step would appear twice
    // and break the comparison.
    if (seen.empty() || seen.back() != result) seen.push_back(result);
  }
  const std::vector<OpenResult> order = {OpenResult::noIoBuffer, OpenResult::noIoContext,
                                         OpenResult::noFormatContext, OpenResult::notOpened, OpenResult::opened};
  EXPECT_EQ(seen, order);
}

// Outside the sanitizer, the heap itself shows a failed open leaving its
// I/O buffer or contexts behind.
TEST_F(CustomInputTest, FailedOpensLeaveTheHeapAsTheyFoundIt) {
  const std::vector<uint8_t> garbage = readBytes(fixture("garbage.bin"));
  const std::vector<uint8_t> whole = readBytes(fixture("stereo_48000.m4a"));
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
  auto openAll = [&] {
    for (const auto* bytes : {&garbage, &cut}) {
      // Each input is cleaned up twice, by the failed open and by its destructor, so release must
      // cope with pointers that are already null.
      CustomInput input(bytes->data(), bytes->size());
      EXPECT_EQ(input.open(1 << 16), OpenResult::notOpened);
    }
  };
  openAll();  // FFmpeg's one-time tables
  // The sample vectors already exist here and count in both readings. The 64 KiB I/O buffer is
  // below glibc's default threshold for mapping blocks separately, so it shows up in uordblks.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) openAll();
  // The 200 rounds make 400 failed opens, so the 256 KiB allowance comes to about 655 bytes for
  // each.
  const size_t after = mallinfo2().uordblks;
  // 400 lost I/O buffers alone would be 26 MB.
  EXPECT_LT(after, before + (256u << 10));
}
