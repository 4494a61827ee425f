#include "WholeFileDecoder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <iostream>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "DecodePipeline.h"
#include "HandOverTrim.h"
#include "Messages.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace amberlode {

namespace {

constexpr double kDurationLimitSeconds = 3600.0;
constexpr int kDurationLimitMinutes = 60;
constexpr double kReserveFactor = 1.05;
// A header may state any length; the first reservation never exceeds what
// the input's size can hold at the codec's best compression, and the
// channels grow past it should the file prove denser. Lossy codecs without
// a legal floor of their own are taken to need at least this many bytes a
// second (speech codecs at their lowest rates come close).
constexpr double kLowestPlausibleBytesPerSecond = 1000.0;

// The fewest bytes a second of an MPEG audio stream can take: the lowest bit
// rate its frame headers can state, 32 kbit/s for MPEG-1 (32 kHz and up)
// and every layer I stream, 8 kbit/s for MPEG-2 and 2.5 layers II and III.
// Free-format streams may go lower; the channels then grow.
double mpegAudioLeastBytesPerSecond(AVCodecID id, int sampleRate) {
  const bool mpeg1 = sampleRate >= 32000;
  if (mpeg1 || id == AV_CODEC_ID_MP1) return 32000 / 8.0;
  return 8000 / 8.0;
}

// The fewest bytes a second a lossy stream of this codec can take.
double lossyLeastBytesPerSecond(AVCodecID id, int sampleRate) {
  switch (id) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      return mpegAudioLeastBytesPerSecond(id, sampleRate);
    case AV_CODEC_ID_AC3:
      return 32000 / 8.0;  // AC-3's lowest coded rate
    default:
      return kLowestPlausibleBytesPerSecond;
  }
}
// Lossless codecs rarely shrink music below a sixteenth of 16-bit PCM;
// silence goes further, and then the channels grow.
constexpr double kLosslessBestRatio = 16.0;

// The resampler writes each channel straight into its own vector: no
// interleaved copy is made only to be split again. Packed and planar output
// hold the same values; only the layout in memory differs.
template <class Sample>
constexpr AVSampleFormat planarFormat() {
  static_assert(std::is_same_v<Sample, float> || std::is_same_v<Sample, int16_t>);
  return std::is_same_v<Sample, float> ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
}

// An input opened once more, for one segment's own demuxer and decoder.
class SegmentInput : public AudioBase {
 public:
  using AudioBase::AudioBase;
  AVFormatContext* format() const { return formatContext; }
  AVCodecContext* codec() const { return codecContext; }
};

// Segments pay for the extra inputs only on long streams, and more than four
// threads gain little on a machine that runs other work beside.
constexpr double kSegmentedLeastSeconds = 60.0;
constexpr int kMaximumSegments = 4;

// Codecs whose every packet decodes on its own: a frame decoded after a seek
// is the frame a decode from the start gives there.
bool decodesFrameByFrame(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_U8:
      return true;
    default:
      return false;
  }
}

// What one segment decoded: the pts range it filled, without a gap, and
// whether it saw anything that leaves its output unproven.
struct SegmentOutcome {
  int64_t firstPts = -1;
  int64_t endPts = -1;
  int64_t firstAtStartPts = -1;  // pts of its first frame at or past the start pts
  bool sound = true;
};

}  // namespace

template <class Sample>
bool WholeFileDecoder<Sample>::decodeBySegments(int streamIndex,
                                                const Reopen& reopen) {
  const AVStream* stream = formatContext->streams[streamIndex];
  const int rate = codecContext->sample_rate;
  // Output sample i is the sample at pts i only while the stream counts its
  // time in samples from zero and nothing is resampled.
  // PCM frames after a seek start where the seek landed, not on the grid a
  // decode from the start cuts: which frame reaches the start pts is known
  // only from the start. (Only FLAC's start pts count is shown to agree.)
  if (options.startPts != AV_NOPTS_VALUE && codecContext->codec_id != AV_CODEC_ID_FLAC) return false;
  if (!decodesFrameByFrame(codecContext->codec_id) || rate <= 0 || rate != outputSampleRate || channels <= 0 ||
      stream->time_base.num != 1 || stream->time_base.den != rate || stream->duration == AV_NOPTS_VALUE ||
      (stream->start_time != AV_NOPTS_VALUE && stream->start_time != 0)) {
    return false;
  }
  const int64_t total = stream->duration;
  if (static_cast<double>(total) < kSegmentedLeastSeconds * rate) return false;
  // The stated length sizes the result once; it is no bigger than what the
  // file can hold, or the header is not believed.
  const int64_t plausible = plausibleSamplesPerChannel();
  if (plausible > 0 && total > plausible) return false;
  const int segments = segmentThreads();
  if (segments < 2) return false;

  try {
    // Sizing writes nothing: each segment thread faults in its own slice
    // as it writes it, so the pages come in on all the threads at once.
    channelData.assign(static_cast<size_t>(channels), {});
    for (auto& channel : channelData) channel.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    channelData.clear();
    return false;
  }

  std::vector<int64_t> bounds(static_cast<size_t>(segments) + 1);
  for (int k = 0; k <= segments; ++k) bounds[static_cast<size_t>(k)] = total / segments * k;
  bounds.back() = total;
  std::vector<SegmentOutcome> outcomes(static_cast<size_t>(segments));
  std::atomic<bool> abandon{false};

  const auto decodeSegment = [&](int k) {
    SegmentOutcome& outcome = outcomes[static_cast<size_t>(k)];
    try {
      // Refused (thrown) unless it finds the stream, codec and layout the
      // first open found.
      const std::unique_ptr<AudioBase> opened = reopen(true);
      auto* input = static_cast<SegmentInput*>(opened.get());
      AVFormatContext* format = input->format();
      AVCodecContext* codec = input->codec();
      const int64_t from = bounds[static_cast<size_t>(k)];
      const int64_t to = bounds[static_cast<size_t>(k) + 1];
      if (k > 0 && av_seek_frame(format, streamIndex, from, AVSEEK_FLAG_BACKWARD) < 0) {
        outcome.sound = false;
        return;
      }
      FrameResampler converter(codec, planarFormat<Sample>(), outputSampleRate);
      DecodeErrors errors;
      bool done = false;
      std::vector<Sample> scratch;
      std::vector<uint8_t*> scratchPlanes(static_cast<size_t>(channels));
      int64_t frameEnd = -1;  // end of the last frame taken, uncut
      const auto take = [&](const AVFrame* frame) {
        if (done || !outcome.sound) return;
        if (!isUsableFrame(frame) || frame->pts == AV_NOPTS_VALUE || frame->nb_samples <= 0) {
          outcome.sound = false;
          return;
        }
        const int64_t end = frame->pts + frame->nb_samples;
        if (end <= from && k > 0) return;
        // Audio past the stated end is placed only by a decode from the
        // start, which keeps it: the last segment reads on to the end of the
        // stream to show there is none.
        const bool last = k + 1 == static_cast<int>(outcomes.size());
        if (frame->pts >= to) {
          if (last) outcome.sound = false;
          done = true;
          return;
        }
        // The segment must hold its whole range: its first frame covers
        // where it begins, and each frame begins where the last one ended.
        if (frameEnd < 0 ? frame->pts > from || frame->pts < 0 : frame->pts != frameEnd) {
          outcome.sound = false;
          return;
        }
        const int64_t capacity = converter.capacityFor(frame, true);
        if (end > total || capacity < frame->nb_samples || converter.getRebuilds() > 0) {
          outcome.sound = false;
          return;
        }
        // Each segment writes exactly its range: a frame across a cut is
        // converted aside and only its own part copied, so that no sample is
        // written by two threads.
        const int64_t keepFrom = std::max(frame->pts, from);
        const int64_t keepTo = std::min(end, to);
        const bool whole = keepFrom == frame->pts && keepTo == end;
        const auto count = static_cast<size_t>(frame->nb_samples);
        if (!whole) scratch.resize(count * static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) {
          const auto index = static_cast<size_t>(c);
          scratchPlanes[index] = reinterpret_cast<uint8_t*>(whole ? channelData[index].data() + frame->pts
                                                                  : scratch.data() + index * count);
        }
        // Room past the frame's own samples would run into the next
        // segment's slice: the conversion may write exactly the frame.
        const int got = converter.convertInto(frame, scratchPlanes.data(), frame->nb_samples);
        if (got != frame->nb_samples || pendingOutput(converter.get(), rate, outputSampleRate) != 0) {
          outcome.sound = false;
          return;
        }
        if (!whole) {
          for (int c = 0; c < channels; ++c) {
            const auto index = static_cast<size_t>(c);
            const Sample* part = scratch.data() + index * count + (keepFrom - frame->pts);
            std::copy(part, part + (keepTo - keepFrom), channelData[index].data() + keepFrom);
          }
        }
        // A frame begun before the cut belongs, for the start pts, to the
        // segment before.
        if (options.startPts != AV_NOPTS_VALUE && frame->pts >= options.startPts && (frame->pts >= from || k == 0) &&
            outcome.firstAtStartPts < 0) {
          outcome.firstAtStartPts = frame->pts;
        }
        if (outcome.firstPts < 0) outcome.firstPts = keepFrom;
        frameEnd = end;
        outcome.endPts = keepTo;
        if (end >= to && !last) done = true;
      };
      PacketPtr packet(av_packet_alloc());
      FramePtr received(av_frame_alloc());
      if (!packet || !received) throw std::bad_alloc();
      while (!done && outcome.sound && !abandon) {
        const int read = av_read_frame(format, packet.get());
        if (read < 0) {
          errors.noteDemuxer(read);
          break;
        }
        if (packet->stream_index == streamIndex) decodePacket(codec, packet.get(), received.get(), errors, take);
        av_packet_unref(packet.get());
      }
      if (!done && outcome.sound && !abandon) drainDecoder(codec, received.get(), errors, take);
      if (errors.decoder != 0 || errors.demuxer != 0) outcome.sound = false;
    } catch (...) {
      // The one decode from the start then meets the failure again, and
      // reports it.
      outcome.sound = false;
    }
    if (!outcome.sound) abandon = true;
  };

  std::vector<std::thread> threads;
  try {
    for (int k = 1; k < segments; ++k) threads.emplace_back(decodeSegment, k);
  } catch (const std::system_error&) {
    abandon = true;
  }
  if (!abandon) decodeSegment(0);
  for (auto& thread : threads) thread.join();

  // The segments join into one decode from the start only when each
  // begins where the one before ended, from zero to the stated end.
  bool joined = threads.size() + 1 == static_cast<size_t>(segments);
  int64_t expected = 0;
  for (size_t k = 0; k < outcomes.size() && joined; ++k) {
    const SegmentOutcome& outcome = outcomes[k];
    joined = outcome.sound && outcome.firstPts == bounds[k] && outcome.endPts == bounds[k + 1];
    expected = outcome.endPts;
  }
  if (!joined || expected != total) {
    channelData.clear();
    channelData.shrink_to_fit();
    return false;
  }
  for (const SegmentOutcome& outcome : outcomes) {
    if (outcome.firstAtStartPts >= 0) {
      sampleCountAtStartPts = outcome.firstAtStartPts;
      break;
    }
  }
  filled = total;
  segmentsDecoded = segments;
  samplesWritten = total;
  samplesPerChannel = total;
  return true;
}

namespace {

bool isMpegAudio(AVCodecID id) {
  return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

// The fields of an MPEG audio frame header that fix what the decoder puts
// out: version, layer, sample rate and whether it is mono. Every frame of a
// stream decoded by segments shares them (after a change the output follows
// only a decode from the start), and none is free-format, whose frame
// lengths are found only by searching. -1 for bytes that are not such a
// header.
int mpegAudioSetUp(const uint8_t* data, int size) {
  if (size < 4 || data[0] != 0xff || (data[1] & 0xe0) != 0xe0) return -1;
  const int version = (data[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const int layer = (data[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const int bitRate = data[2] >> 4;
  const int rate = (data[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bitRate == 0 || bitRate == 15 || rate == 3) return -1;
  const bool mono = (data[3] >> 6) == 3;
  return version << 5 | layer << 3 | rate << 1 | (mono ? 1 : 0);
}

// Samples per channel one frame of that set-up decodes to.
int mpegAudioFrameSamples(int setUp) {
  const int version = setUp >> 5;
  const int layer = (setUp >> 3) & 3;
  if (layer == 3) return 384;
  if (layer == 2 || version == 3) return 1152;
  return 576;
}

// How far back a layer III frame's main data may begin, in bytes of main
// data (the frames' headers and side information between do not count):
// nine bits of main_data_begin in MPEG-1, eight in MPEG-2 and 2.5. Layers I
// and II keep no reservoir.
int mpegAudioReservoirReach(int setUp) {
  if (((setUp >> 3) & 3) != 1) return 0;
  return (setUp >> 5) == 3 ? 511 : 255;
}

// The most bytes of a layer III frame that are not main data: the header,
// its CRC and the side information of an MPEG-1 stereo frame.
constexpr int kMpegAudioFrameOverhead = 4 + 2 + 32;

// One packet of the stream as the demuxer gave it to a pass that decoded
// nothing, in eight bytes (an hour holds some 150,000 of them).
struct MpegPacket {
  uint16_t size;  // an MPEG audio frame is at most 2881 bytes
  // Samples per channel its frame gives once the decoder has applied the
  // demuxer's start skip and end trim.
  uint16_t kept;
  // Its frame header: a segment reading the packet from the input shows
  // it has the demuxer's bytes.
  std::array<uint8_t, 4> head;
};

// Where a packet's bytes begin that do not follow the packet before (the
// first one, and any after bytes the demuxer passed over).
struct MpegJump {
  size_t packet;
  int64_t pos;
};

// The trim side data the demuxer attached to a packet (the first packets
// and the last ones only).
struct MpegTrim {
  size_t packet;
  std::array<uint8_t, 10> data;
};

// The stream's packets, recorded from the start by the demuxer of a decode
// from the start, on the constructing thread, while the segment threads
// already decode the ones recorded: a segment waits only until the records
// reach its cut. Records are appended and published in batches; what is
// published is never moved or changed again, so the segment threads read
// it without a lock.
class MpegRecords {
 public:
  // maxPackets bounds the packets the input's size can hold.
  explicit MpegRecords(size_t maxPackets)
      : chunks(maxPackets / kChunk + 1), jumps(new MpegJump[kMaxJumps]), trims(new MpegTrim[kMaxTrims]) {}

  // Recording thread. Reads the stream to its end or until stop is set;
  // sets stop when a packet is not one the segments can place exactly.
  void record(AVFormatContext* format, int streamIndex, int rate, std::atomic<bool>& stop) {
    bool sound = false;
    try {
      sound = readAll(format, streamIndex, rate, stop);
    } catch (...) {
      finish(false);
      throw;
    }
    finish(sound);
    if (!sound) stop = true;
  }

  // Recording thread, when the stream cannot be read at all.
  void fail() { finish(false); }

  // Segment threads: waits until packet j is recorded; false when the
  // stream ended before it, its recording failed, or stop was set.
  bool waitFor(size_t j, const std::atomic<bool>& stop) {
    if (published.load(std::memory_order_acquire) > j) return true;
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return published.load(std::memory_order_relaxed) > j || finished || stop; });
    return published.load(std::memory_order_acquire) > j;
  }
  // After waitFor(j): packet j, the jumps and the trims up to it.
  const MpegPacket& at(size_t j) const { return chunks[j / kChunk][j % kChunk]; }
  size_t jumpsPublished() const { return jumpCount.load(std::memory_order_acquire); }
  const MpegJump& jump(size_t i) const { return jumps[i]; }
  size_t trimsPublished() const { return trimCount.load(std::memory_order_acquire); }
  const MpegTrim& trim(size_t i) const { return trims[i]; }

  // Once the recording thread is done.
  bool isSound() const { return recordedSound; }
  size_t count() const { return recorded; }
  int setUp() const { return streamSetUp; }
  int64_t total() const { return keptTotal; }

 private:
  static constexpr size_t kChunk = 16384;
  static constexpr size_t kPublishEvery = 1024;
  // More than this between frames is a damaged stream, not a joined one.
  static constexpr size_t kMaxJumps = 4096;
  static constexpr size_t kMaxTrims = 64;

  bool readAll(AVFormatContext* format, int streamIndex, int rate, const std::atomic<bool>& stop) {
    const AVRational timeBase = format->streams[streamIndex]->time_base;
    if (timeBase.num <= 0 || timeBase.den <= 0) return false;
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    // What the decoder will still drop from the start, as libavcodec counts
    // it: the skip of a packet's side data applies from its own frame on
    // and runs over into the next frames; the end trim applies to its frame
    // alone, unless the skip took the whole frame.
    int64_t skip = 0;
    int64_t nextPos = -1;  // where a packet following the last one begins
    while (!stop) {
      const int read = av_read_frame(format, packet.get());
      if (read < 0) {
        throwIfOutOfMemory(read);
        return read == AVERROR_EOF;
      }
      if (packet->stream_index != streamIndex) {
        av_packet_unref(packet.get());
        continue;
      }
      const int setUp = mpegAudioSetUp(packet->data, packet->size);
      if (recorded == 0) streamSetUp = setUp;
      // The packet's length in samples, exactly, from its duration.
      const int64_t scaled = packet->duration * timeBase.num * rate;
      if (setUp < 0 || setUp != streamSetUp || packet->pos < 0 || packet->duration <= 0 ||
          scaled % timeBase.den != 0 || scaled / timeBase.den != mpegAudioFrameSamples(setUp) ||
          packet->size > UINT16_MAX || (packet->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT)) != 0 ||
          recorded / kChunk >= chunks.size()) {
        return false;
      }
      int64_t kept = mpegAudioFrameSamples(setUp);
      uint32_t discard = 0;
      for (int i = 0; i < packet->side_data_elems; ++i) {
        const AVPacketSideData& side = packet->side_data[i];
        const size_t trimsSoFar = trimCount.load(std::memory_order_relaxed);
        if (side.type != AV_PKT_DATA_SKIP_SAMPLES || side.size != 10 || trimsSoFar == kMaxTrims) return false;
        MpegTrim& trim = trims[trimsSoFar];
        trim.packet = recorded;
        std::memcpy(trim.data.data(), side.data, trim.data.size());
        trimCount.store(trimsSoFar + 1, std::memory_order_release);
        skip = std::max<int64_t>(static_cast<int32_t>(AV_RL32(side.data)), 0);
        discard = AV_RL32(side.data + 4);
      }
      if (skip > 0) {
        const int64_t dropped = std::min(skip, kept);
        skip -= dropped;
        kept -= dropped;
        if (kept == 0) discard = 0;
      }
      if (discard > 0 && discard <= kept) kept -= discard;
      if (packet->pos != nextPos) {
        const size_t jumpsSoFar = jumpCount.load(std::memory_order_relaxed);
        if (jumpsSoFar == kMaxJumps) return false;
        jumps[jumpsSoFar] = MpegJump{recorded, packet->pos};
        jumpCount.store(jumpsSoFar + 1, std::memory_order_release);
      }
      nextPos = packet->pos + packet->size;
      std::unique_ptr<MpegPacket[]>& chunk = chunks[recorded / kChunk];
      if (!chunk) chunk.reset(new MpegPacket[kChunk]);
      MpegPacket& record = chunk[recorded % kChunk];
      record.size = static_cast<uint16_t>(packet->size);
      record.kept = static_cast<uint16_t>(kept);
      std::memcpy(record.head.data(), packet->data, record.head.size());
      keptTotal += kept;
      av_packet_unref(packet.get());
      if (++recorded % kPublishEvery == 0) publish();
    }
    return false;
  }

  void publish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      published.store(recorded, std::memory_order_release);
    }
    condition.notify_all();
  }

  void finish(bool sound) {
    recordedSound = sound;
    {
      std::lock_guard<std::mutex> lock(mutex);
      published.store(recorded, std::memory_order_release);
      finished = true;
    }
    condition.notify_all();
  }

  std::vector<std::unique_ptr<MpegPacket[]>> chunks;  // sized once: never moves
  std::unique_ptr<MpegJump[]> jumps;
  std::unique_ptr<MpegTrim[]> trims;
  std::atomic<size_t> jumpCount{0};
  std::atomic<size_t> trimCount{0};
  std::atomic<size_t> published{0};
  std::mutex mutex;
  std::condition_variable condition;
  bool finished = false;  // mutex
  // Recording thread only, until it has been joined.
  size_t recorded = 0;
  int streamSetUp = -1;
  int64_t keptTotal = 0;
  bool recordedSound = false;
};

// Packets each segment decodes before its cut whose output is compared
// with what the segment before wrote there.
constexpr size_t kCheckedPrerollPackets = 2;
// Frames decoded before those, beyond the reservoir's reach, so that the
// overlap of the last granule and the synthesis filter bank's history come
// from the stream and not from silence.
constexpr size_t kWarmUpPackets = 2;
// Recording costs about this share of decoding the same packets: a later
// segment, which begins only once the records reach its cut, is made that
// much shorter, so that all end together.
constexpr double kRecordingShare = 0.05;

// Where segment k of n begins, as a share of the stream, for segments that
// each begin when the recording reaches them and end at the same time.
std::vector<double> balancedCuts(int n) {
  const auto ends = [n](double first) {
    std::vector<double> cuts{0.0};
    for (int k = 1; k <= n; ++k) cuts.push_back(cuts.back() + first * (1.0 - kRecordingShare * cuts.back()));
    return cuts;
  };
  double low = 0.0;
  double high = 1.0;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (ends(mid).back() < 1.0 ? low : high) = mid;
  }
  return ends(high);
}

// One segment of an MPEG audio stream: it decodes packets from start,
// checks those from checkFrom, and keeps those from cut up to end.
template <class Sample>
struct MpegSegment {
  size_t start = 0;
  size_t checkFrom = 0;
  size_t cut = 0;
  size_t end = 0;           // the last segment: the stream's end, once recorded
  int64_t checkOffset = 0;  // where the checked packets' output lies in the result
  int64_t offset = 0;       // where the kept output begins
  std::vector<Sample> checked;  // the checked packets' output, channel after channel
  bool sound = true;
};

}  // namespace

template <class Sample>
bool WholeFileDecoder<Sample>::decodeMpegAudioBySegments(
    int streamIndex, const Reopen& reopen) {
  const int rate = codecContext->sample_rate;
  const int frameSamples = codecContext->frame_size;
  // Where a frame at the start pts lands is shown only by a decode from the
  // start, which alone sees frames the decoder drops. The fixed-point
  // decoders (FFmpeg's first choice for layers I and II) carry their
  // rounding error from each sample into the next, over the whole stream:
  // no pre-roll rebuilds that.
  const AVSampleFormat format = codecContext->sample_fmt;
  const double seconds = statedDuration(formatContext->streams[streamIndex]);
  const int64_t bytes = formatContext->pb != nullptr ? avio_size(formatContext->pb) : -1;
  if (options.startPts != AV_NOPTS_VALUE || (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) ||
      rate <= 0 || rate != outputSampleRate || channels <= 0 || frameSamples <= 0 || bytes <= 0 ||
      seconds < kSegmentedLeastSeconds) {
    return false;
  }
  const int segments = segmentThreads();
  if (segments < 2) return false;
  if (!options.segmentStarts.empty() && options.segmentStarts.size() + 1 != static_cast<size_t>(segments)) {
    return false;
  }

  // The segments cut where the stated length puts packets, and write into
  // channels sized by it: a stream that proves longer, or shorter than its
  // last cut, is decoded from the start instead. The room past the end is
  // never written, and is given back.
  const auto stated = static_cast<int64_t>(seconds * rate);
  // An hour's stream states its length with the encoder's delay and
  // padding, which the trims take off again (some three frames): the
  // hour's limit cuts nothing then, and the segments give what one decode
  // gives. A stream stated longer still is cut by the decode from the start.
  if (sampleLimit > 0 && stated > sampleLimit + 3 * frameSamples) return false;
  const int64_t plausible = plausibleSamplesPerChannel();
  const int64_t capacity = std::min(stated + stated / 50 + 4 * frameSamples, plausible);
  const int64_t expectedPackets = stated / frameSamples;
  std::vector<MpegSegment<Sample>> parts(static_cast<size_t>(segments));
  const std::vector<double> shares = balancedCuts(segments);
  for (int k = 1; k < segments; ++k) {
    const auto index = static_cast<size_t>(k);
    const int64_t cut = options.segmentStarts.empty()
                            ? static_cast<int64_t>(shares[index] * static_cast<double>(expectedPackets))
                            : options.segmentStarts[index - 1];
    if (cut <= static_cast<int64_t>(parts[index - 1].cut)) return false;
    parts[index].cut = static_cast<size_t>(cut);
    parts[index - 1].end = parts[index].cut;
  }
  parts.back().end = SIZE_MAX;

  // The least bytes a packet can take bounds how many the input holds.
  const double leastPacketBytes = lossyLeastBytesPerSecond(codecContext->codec_id, rate) * frameSamples / rate;
  MpegRecords records(static_cast<size_t>(static_cast<double>(bytes) / std::max(leastPacketBytes, 1.0)) + 1);

  try {
    channelData.assign(static_cast<size_t>(channels), {});
    for (auto& channel : channelData) channel.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    channelData.clear();
    return false;
  }

  std::atomic<bool> abandon{false};
  const auto decodeSegment = [&](int k) {
    MpegSegment<Sample>& part = parts[static_cast<size_t>(k)];
    try {
      // The input is opened while the records are still on their way.
      const std::unique_ptr<AudioBase> opened = reopen(false);
      auto* input = static_cast<SegmentInput*>(opened.get());
      AVCodecContext* codec = input->codec();
      AVIOContext* io = input->format()->pb;
      if (io == nullptr || codec->ch_layout.nb_channels != channels || codec->sample_rate != rate ||
          codec->sample_fmt != format || !records.waitFor(part.cut, abandon)) {
        part.sound = false;
        abandon = true;
        return;
      }
      // The records up to the cut place the pre-roll and the output.
      if (k > 0 && options.preRollPackets >= 0) {
        part.start = part.cut - std::min(part.cut, static_cast<size_t>(options.preRollPackets));
        part.checkFrom = std::max(part.start, part.cut - std::min(part.cut, kCheckedPrerollPackets));
      } else if (k > 0) {
        part.checkFrom = part.cut - std::min(part.cut, kCheckedPrerollPackets);
        size_t start = part.checkFrom;
        int64_t reservoir = 0;
        const int reach = mpegAudioReservoirReach(records.setUp());
        while (start > 0 && reservoir < reach) {
          reservoir += std::max(0, records.at(--start).size - kMpegAudioFrameOverhead);
        }
        part.start = start - std::min(start, kWarmUpPackets);
      }
      size_t jump = 0;
      int64_t pos = -1;
      for (size_t j = 0; j <= part.start; ++j) {
        if (jump < records.jumpsPublished() && records.jump(jump).packet == j) {
          pos = records.jump(jump++).pos;
        } else {
          pos += records.at(j - 1).size;
        }
      }
      for (size_t j = 0; j < part.cut; ++j) {
        if (j == part.checkFrom) part.checkOffset = part.offset;
        part.offset += records.at(j).kept;
      }
      if (part.checkFrom == part.cut) part.checkOffset = part.offset;
      const int64_t checkedLength = part.offset - part.checkOffset;
      part.checked.resize(static_cast<size_t>(checkedLength) * static_cast<size_t>(channels));

      FrameResampler converter(codec, planarFormat<Sample>(), outputSampleRate);
      std::vector<uint8_t*> planes(static_cast<size_t>(channels));
      PacketPtr packet(av_packet_alloc());
      FramePtr received(av_frame_alloc());
      if (!packet || !received) throw std::bad_alloc();
      size_t trim = 0;
      int64_t written = part.checkOffset;  // result index of the next sample out of a checked or kept packet
      size_t j = part.start;
      for (; j < part.end && part.sound && !abandon; ++j) {
        if (!records.waitFor(j, abandon)) break;
        const MpegPacket& record = records.at(j);
        if (j > part.start) {
          while (jump < records.jumpsPublished() && records.jump(jump).packet < j) ++jump;
          if (jump < records.jumpsPublished() && records.jump(jump).packet == j) {
            pos = records.jump(jump).pos;
          }
        }
        av_packet_unref(packet.get());
        throwIfOutOfMemory(av_new_packet(packet.get(), record.size));
        if ((avio_tell(io) != pos && avio_seek(io, pos, SEEK_SET) < 0) ||
            avio_read(io, packet->data, record.size) != record.size ||
            std::memcmp(packet->data, record.head.data(), record.head.size()) != 0) {
          part.sound = false;
          break;
        }
        pos += record.size;
        while (trim < records.trimsPublished() && records.trim(trim).packet < j) ++trim;
        if (trim < records.trimsPublished() && records.trim(trim).packet == j) {
          uint8_t* side = av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
          if (side == nullptr) throw std::bad_alloc();
          std::memcpy(side, records.trim(trim).data.data(), 10);
        }
        const bool warmUp = j < part.checkFrom;
        const bool kept = j >= part.cut;
        int64_t got = 0;
        DecodeErrors errors;
        decodePacket(codec, packet.get(), received.get(), errors, [&](const AVFrame* frame) {
          // The warm-up's output is thrown away, whatever it is.
          if (!part.sound || warmUp) return;
          const int n = frame->nb_samples;
          if (!isUsableFrame(frame) || frame->sample_rate != rate || frame->ch_layout.nb_channels != channels ||
              n <= 0 || got + n > record.kept || written + got + n > (kept ? capacity : part.offset)) {
            part.sound = false;
            return;
          }
          for (int c = 0; c < channels; ++c) {
            const auto index = static_cast<size_t>(c);
            Sample* at = kept ? channelData[index].data() + written + got
                              : part.checked.data() + index * static_cast<size_t>(checkedLength) +
                                    (written + got - part.checkOffset);
            planes[index] = reinterpret_cast<uint8_t*>(at);
          }
          // Exactly the frame is written: room past it belongs to the next
          // packet, or to the next segment's slice.
          if (converter.capacityFor(frame, true) < n || converter.getRebuilds() > 0 ||
              converter.convertInto(frame, planes.data(), n) != n ||
              pendingOutput(converter.get(), rate, outputSampleRate) != 0) {
            part.sound = false;
            return;
          }
          got += n;
        });
        // In the pre-roll before the checked packets the decoder may refuse
        // frames whose reservoir lies before the segment's first packet.
        if (warmUp) continue;
        if (errors.decoder != 0 || got != record.kept) part.sound = false;
        written += got;
      }
      // A segment before the last must reach its end; the last one the end
      // of the stream, where the decoder must hold nothing back.
      const bool last = k + 1 == segments;
      if (!last && j != part.end) part.sound = false;
      if (last && part.sound && !abandon) {
        part.end = j;
        DecodeErrors errors;
        drainDecoder(codec, received.get(), errors, [&](const AVFrame*) { part.sound = false; });
        if (errors.decoder != 0) part.sound = false;
      }
      if (abandon) part.sound = false;
    } catch (...) {
      part.sound = false;
    }
    if (!part.sound) abandon = true;
  };

  std::vector<std::thread> threads;
  try {
    for (int k = 0; k < segments; ++k) threads.emplace_back(decodeSegment, k);
  } catch (const std::system_error&) {
    abandon = true;
  }
  std::exception_ptr recordingError;
  try {
    const std::unique_ptr<AudioBase> opened = reopen(false);
    auto* input = static_cast<SegmentInput*>(opened.get());
    if (bestAudioStream(input->format()) != streamIndex) {
      abandon = true;
      records.fail();
    } else {
      records.record(input->format(), streamIndex, rate, abandon);
    }
  } catch (...) {
    // Records that never come leave no segment waiting.
    abandon = true;
    records.fail();
    recordingError = std::current_exception();
  }
  for (auto& thread : threads) thread.join();

  // The segments tile the whole stream; each one's checked packets must
  // have come out as the segment before wrote them: then its decoder had
  // reached the state of a decode from the start before its cut.
  const int64_t total = records.total();
  bool joined = !abandon && !recordingError && records.isSound() &&
                threads.size() == static_cast<size_t>(segments) && parts.back().end == records.count() &&
                total <= capacity && static_cast<double>(total) >= kSegmentedLeastSeconds * rate &&
                (sampleLimit == 0 || total <= sampleLimit);
  for (int k = 0; k < segments && joined; ++k) {
    const MpegSegment<Sample>& part = parts[static_cast<size_t>(k)];
    const int64_t length = part.offset - part.checkOffset;
    joined = part.sound && (k == 0 || length > 0);
    for (int c = 0; c < channels && joined && k > 0; ++c) {
      const Sample* wrote = channelData[static_cast<size_t>(c)].data() + part.checkOffset;
      const Sample* again = part.checked.data() + static_cast<size_t>(c) * static_cast<size_t>(length);
      joined = std::memcmp(wrote, again, static_cast<size_t>(length) * sizeof(Sample)) == 0;
    }
  }
  if (!joined) {
    channelData.clear();
    channelData.shrink_to_fit();
    return false;
  }
  for (auto& channel : channelData) {
    channel.resize(static_cast<size_t>(total));
    mixloom::prepareHandOver(channel);
  }
  filled = total;
  segmentsDecoded = segments;
  samplesWritten = total;
  samplesPerChannel = total;
  return true;
}

template <class Sample>
int WholeFileDecoder<Sample>::segmentThreads() const {
  const unsigned hardware = std::thread::hardware_concurrency();
  int segments = std::min<int>(kMaximumSegments, static_cast<int>(std::max(1U, hardware)));
  if (options.segments > 0) segments = std::min(segments, options.segments);
  return segments;
}

template <class Sample>
template <class Input>
WholeFileDecoder<Sample>::WholeFileDecoder(const Input& input, int outputSampleRate, Options options)
    : AudioBase(input, kStreamDecoderThreads), outputSampleRate(outputSampleRate), options(options) {
  initializeResampler();
  extractAudioData([this, &input](bool asFound) -> std::unique_ptr<AudioBase> {
    if (asFound) return std::make_unique<SegmentInput>(input, kStreamDecoderThreads, *this);
    return std::make_unique<SegmentInput>(input, kStreamDecoderThreads);
  });
}

template <class Sample>
void WholeFileDecoder<Sample>::initializeResampler() {
  resampler = std::make_unique<FrameResampler>(codecContext, planarFormat<Sample>(), outputSampleRate);
}

template <class Sample>
int64_t WholeFileDecoder<Sample>::plausibleSamplesPerChannel() const {
  const int64_t bytes = formatContext->pb != nullptr ? avio_size(formatContext->pb) : -1;
  if (bytes <= 0) return 0;
  // The fewest bytes a second of this stream can take.
  const int inputRate = codecContext->sample_rate;
  double leastBytesPerSecond = lossyLeastBytesPerSecond(codecContext->codec_id, inputRate);
  const int inputChannels = std::max(codecContext->ch_layout.nb_channels, 1);
  const int bitsPerSample = av_get_bits_per_sample(codecContext->codec_id);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codecContext->codec_id);
  if (inputRate > 0 && bitsPerSample > 0) {
    leastBytesPerSecond = bitsPerSample / 8.0 * inputChannels * inputRate;
  } else if (inputRate > 0 && descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0 &&
             (descriptor->props & AV_CODEC_PROP_LOSSY) == 0) {
    leastBytesPerSecond = 2.0 * inputChannels * inputRate / kLosslessBestRatio;
  }
  return static_cast<int64_t>(static_cast<double>(bytes) / leastBytesPerSecond * outputSampleRate * kReserveFactor);
}

template <class Sample>
int64_t WholeFileDecoder<Sample>::samplesAtStreamBitRate(int streamIndex) const {
  const int64_t bytes = formatContext->pb != nullptr ? avio_size(formatContext->pb) : -1;
  const int64_t bitRate = formatContext->streams[streamIndex]->codecpar->bit_rate;
  if (bytes <= 0 || bitRate <= 0) return 0;
  const double seconds = static_cast<double>(bytes) * 8.0 / static_cast<double>(bitRate);
  return static_cast<int64_t>(seconds * outputSampleRate * kReserveFactor);
}

template <class Sample>
double WholeFileDecoder<Sample>::statedDuration(const AVStream* stream) const {
  if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den > 0) {
    return static_cast<double>(stream->time_base.num) / stream->time_base.den *
           static_cast<double>(stream->duration);
  }
  if (formatContext->duration != AV_NOPTS_VALUE) return static_cast<double>(formatContext->duration) / 1000000.0;
  return 0.0;
}

template <class Sample>
void WholeFileDecoder<Sample>::extractAudioData(const Reopen& reopen) {
  const int streamIndex = bestAudioStream(formatContext);

  int64_t reserve = 0;
  if (options.oneHourLimit) {
    const double seconds = statedDuration(formatContext->streams[streamIndex]);
    if (seconds > kDurationLimitSeconds) {
      std::cerr << texts::durationLimitExceeded(seconds, kDurationLimitSeconds, kDurationLimitMinutes) << std::endl;
      sampleLimit = static_cast<int64_t>(outputSampleRate) * static_cast<int64_t>(kDurationLimitSeconds);
    }
    if (sampleLimit > 0) {
      reserve = sampleLimit;
    } else if (seconds > 0) {
      reserve = static_cast<int64_t>(seconds * outputSampleRate * kReserveFactor);
    }
    const int64_t plausible = plausibleSamplesPerChannel();
    if (reserve > plausible) {
      // The header states more than the file can hold: it is wrong, and the
      // bit rate the stream's frames state is the better guess of its length.
      const int64_t byBitRate = samplesAtStreamBitRate(streamIndex);
      reserve = byBitRate > 0 ? std::min(byBitRate, plausible) : plausible;
    }
  }

  channels = codecContext->ch_layout.nb_channels;
  if (isMpegAudio(codecContext->codec_id) ? decodeMpegAudioBySegments(streamIndex, reopen)
                                          : sampleLimit == 0 && decodeBySegments(streamIndex, reopen)) {
    resampler.reset();
    closeInput();
    return;
  }
  channelData.assign(static_cast<size_t>(std::max(channels, 0)), {});
  if (reserve > 0) {
    try {
      for (auto& channel : channelData) channel.reserve(static_cast<size_t>(reserve));
    } catch (const std::bad_alloc& error) {
      throw AudioContextException(texts::outOfMemory(error.what()));
    }
  }

  // No flush here: the decoder is fresh, and a flush before the first
  // packet makes some decoders (Musepack) skip their first frames.
  DecodeErrors errors;
  try {
    decodeFromTheStart(streamIndex, errors);
  } catch (const std::bad_alloc& error) {
    throw AudioContextException(texts::outOfMemory(error.what()));
  }

  samplesPerChannel = channelData.empty() ? 0 : filled;
  // The decoder's working memory goes here, on this thread: freed with the
  // result on the JavaScript thread, an hour's worth held it up for a
  // tenth of a second as the promise settled.
  resampler.reset();
  closeInput();
  errors.throwIfNothingDecoded(samplesPerChannel == 0);
  // A reservation the audio did not fill is given back here, on this
  // thread, rather than copied away on the JavaScript thread at hand-over.
  for (auto& channel : channelData) {
    channel.resize(static_cast<size_t>(filled));
    mixloom::prepareHandOver(channel);
  }
}

template <class Sample>
uint8_t* const* WholeFileDecoder<Sample>::roomFor(int64_t count) {
  // Each conversion's room is made as it comes. The channels' growth
  // writes nothing, so the room past what the conversion fills holds no
  // value anyone reads: the next conversion starts at the filled end, and
  // the channels are cut there at the end.
  const auto need = static_cast<size_t>(filled + count);
  for (size_t c = 0; c < channelData.size(); ++c) {
    Channel& channel = channelData[c];
    channel.resize(need);
    planes[c] = reinterpret_cast<uint8_t*>(channel.data() + filled);
  }
  return planes.data();
}

template <class Sample>
void WholeFileDecoder<Sample>::commitWithinLimit(int64_t count) {
  if (sampleLimit > 0) {
    const int64_t room = sampleLimit - samplesWritten;
    if (room <= 0) {
      stop = true;
      return;
    }
    count = std::min(count, room);
  }
  filled += count;
  samplesWritten += count;
  if (sampleLimit > 0 && samplesWritten >= sampleLimit) stop = true;
}

// One packet after another, each read, decoded and converted before the
// next is read, as the ffmpeg command line does. Spread over a reading, a
// decoding and a converting thread the stages overlapped by a tenth of the
// wall time, but handing every packet and frame to another core cost a
// third more CPU than the decode itself (ADTS AAC, Vorbis, AC-3); the one
// thread costs what that tool's does.
template <class Sample>
void WholeFileDecoder<Sample>::decodeFromTheStart(int streamIndex, DecodeErrors& errors) {
  errors.noteStream(codecContext);
  planes.assign(channelData.size(), nullptr);
  const PacketPtr packet(av_packet_alloc());
  const FramePtr received(av_frame_alloc());
  if (!packet || !received) throw std::bad_alloc();
  const auto place = [this](const AVFrame* frame) { placeFrame(frame); };
  // A read error ends reading like the end of the file: what was read
  // stands, and the error counts only if nothing decodes.
  while (!stop) {
    const int read = av_read_frame(formatContext, packet.get());
    if (read < 0) {
      throwIfOutOfMemory(read);
      errors.noteDemuxer(read);
      break;
    }
    if (packet->stream_index == streamIndex) decodePacket(codecContext, packet.get(), received.get(), errors, place);
    av_packet_unref(packet.get());
  }
  // The limit cut the signal short: what the decoder and the resampler
  // still hold lies past it.
  if (stop) return;
  drainDecoder(codecContext, received.get(), errors, place);
  if (stop) return;
  resampler->drainInto([this](int64_t capacity) { return roomFor(capacity); },
                       [this](int64_t got) { filled += got; });
}

template <class Sample>
void WholeFileDecoder<Sample>::placeFrame(const AVFrame* frame) {
  if (stop || !isUsableFrame(frame)) return;
  if (options.startPts != AV_NOPTS_VALUE && frame->pts != AV_NOPTS_VALUE && frame->pts >= options.startPts &&
      !sampleCountAtStartPts) {
    sampleCountAtStartPts = samplesWritten;
  }
  const int64_t capacity = resampler->capacityFor(frame, true);
  if (capacity <= 0) return;
  // Samples written past the limit lie beyond what is kept, and go.
  const int n = resampler->convertInto(frame, roomFor(capacity), capacity);
  if (n > 0) commitWithinLimit(n);
}

template class WholeFileDecoder<float>;
template class WholeFileDecoder<int16_t>;

template WholeFileDecoder<float>::WholeFileDecoder(const std::string&, int, Options);
template WholeFileDecoder<float>::WholeFileDecoder(const std::vector<uint8_t>&, int, Options);
template WholeFileDecoder<int16_t>::WholeFileDecoder(const std::string&, int, Options);
template WholeFileDecoder<int16_t>::WholeFileDecoder(const std::vector<uint8_t>&, int, Options);

}  // namespace amberlode
