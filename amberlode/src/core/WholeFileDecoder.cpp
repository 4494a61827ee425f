#include "WholeFileDecoder.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "DecodePipeline.h"
#include "HandOverTrim.h"
#include "Messages.h"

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
  std::exception_ptr error;
};

}  // namespace

template <class Sample>
bool WholeFileDecoder<Sample>::decodeBySegments(int streamIndex,
                                                const std::function<std::unique_ptr<AudioBase>()>& reopen) {
  const AVStream* stream = formatContext->streams[streamIndex];
  const int rate = codecContext->sample_rate;
  // Output sample i is the sample at pts i only while the stream counts its
  // time in samples from zero and nothing is resampled.
  // PCM frames after a seek start where the seek landed, not on the grid a
  // decode from the start cuts: which frame reaches the start pts is known
  // only from the start.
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
  const unsigned hardware = std::thread::hardware_concurrency();
  int segments = std::min<int>(kMaximumSegments, static_cast<int>(std::max(1U, hardware)));
  if (options.segments > 0) segments = std::min(segments, options.segments);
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
      const std::unique_ptr<AudioBase> opened = reopen();
      auto* input = static_cast<SegmentInput*>(opened.get());
      AVFormatContext* format = input->format();
      AVCodecContext* codec = input->codec();
      if (bestAudioStream(format) != streamIndex || codec->ch_layout.nb_channels != channels) {
        outcome.sound = false;
        return;
      }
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
      outcome.sound = false;
      outcome.error = std::current_exception();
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

template <class Sample>
template <class Input>
WholeFileDecoder<Sample>::WholeFileDecoder(const Input& input, int outputSampleRate, Options options)
    : AudioBase(input, kStreamDecoderThreads), outputSampleRate(outputSampleRate), options(options) {
  initializeResampler();
  extractAudioData([&input]() -> std::unique_ptr<AudioBase> {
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
void WholeFileDecoder<Sample>::extractAudioData(const std::function<std::unique_ptr<AudioBase>()>& reopen) {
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
  if (sampleLimit == 0 && decodeBySegments(streamIndex, reopen)) {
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
  DecodePipeline pipeline(formatContext, codecContext);
  pipeline.run(
      [this, streamIndex](const AVPacket& packet) {
        if (stop) return DecodePipeline::PacketAction::Stop;
        return packet.stream_index == streamIndex ? DecodePipeline::PacketAction::Queue
                                                  : DecodePipeline::PacketAction::Skip;
      },
      [this, &pipeline] { resampleFrames(pipeline); });

  samplesPerChannel = channelData.empty() ? 0 : filled;
  // The decoder's working memory goes here, on this thread: freed with the
  // result on the JavaScript thread, an hour's worth held it up for a
  // tenth of a second as the promise settled.
  resampler.reset();
  closeInput();
  pipeline.getErrors().throwIfNothingDecoded(samplesPerChannel == 0);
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
bool WholeFileDecoder<Sample>::commitWithinLimit(int64_t count) {
  if (sampleLimit > 0) {
    const int64_t room = sampleLimit - samplesWritten;
    if (room <= 0) {
      stop = true;
      return false;
    }
    count = std::min(count, room);
  }
  filled += count;
  {
    std::lock_guard<std::mutex> counter(counterMutex);
    samplesWritten += count;
  }
  if (sampleLimit > 0 && samplesWritten >= sampleLimit) {
    stop = true;
    return false;
  }
  return true;
}

template <class Sample>
void WholeFileDecoder<Sample>::resampleFrames(DecodePipeline& pipeline) {
  planes.assign(channelData.size(), nullptr);
  DecodedFrame item;
  // The frame being converted; handed back to the decoder with the next request.
  FramePtr current;
  while (!stop && pipeline.nextFrame(item, current.release())) {
    current.reset(item.frame);
    const AVFrame* frame = current.get();
    if (!isUsableFrame(frame)) continue;

    if (options.startPts != AV_NOPTS_VALUE && frame->pts != AV_NOPTS_VALUE && frame->pts >= options.startPts &&
        !sampleCountAtStartPts) {
      std::lock_guard<std::mutex> lock(counterMutex);
      if (!sampleCountAtStartPts) sampleCountAtStartPts = samplesWritten;
    }

    const int64_t capacity = resampler->capacityFor(frame, true);
    if (capacity <= 0) continue;
    std::lock_guard<std::mutex> lock(outputMutex);
    // Samples written past the limit lie beyond what is kept, and go.
    const int n = resampler->convertInto(frame, roomFor(capacity), capacity);
    if (n <= 0 || stop) continue;
    commitWithinLimit(n);
  }
  current.reset();
  if (stop) return;

  // What the resampler holds back belongs to the end of the signal, unless
  // the limit has already cut the signal short.
  std::lock_guard<std::mutex> lock(outputMutex);
  resampler->drainInto([this](int64_t capacity) { return roomFor(capacity); },
                       [this](int64_t got) { filled += got; });
}

template class WholeFileDecoder<float>;
template class WholeFileDecoder<int16_t>;

template WholeFileDecoder<float>::WholeFileDecoder(const std::string&, int, Options);
template WholeFileDecoder<float>::WholeFileDecoder(const std::vector<uint8_t>&, int, Options);
template WholeFileDecoder<int16_t>::WholeFileDecoder(const std::string&, int, Options);
template WholeFileDecoder<int16_t>::WholeFileDecoder(const std::vector<uint8_t>&, int, Options);

}  // namespace amberlode
