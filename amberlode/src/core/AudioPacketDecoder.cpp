#include "AudioPacketDecoder.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "DecodePipeline.h"
#include "FramePlacer.h"
#include "Messages.h"

namespace amberlode {

namespace {

// Extra room, in output samples, of each warm-up conversion.
constexpr int64_t kWarmUpSlack = 64;

struct PrimingRule {
  const char* codec;
  int frames;
};

constexpr PrimingRule kPrimingRules[] = {
    {"flac", 0},          {"alac", 0},          {"wavpack", 0},       {"mp1", 2},           {"mp2", 2},
    {"mp3", 2},           {"opus", 4},          {"adpcm_ima_qt", 4},  {"adpcm_ima_wav", 4}, {"adpcm_ms", 4},
    {"adpcm_swf", 4},     {"aac", 5},           {"vorbis", 8},        {"wmav1", 16},        {"wmav2", 16},
};
constexpr int kDefaultPrimingFrames = 10;
// The furthest back an MP3 frame's main data may start, with a margin for
// the headers and side information of the frames it spans.
constexpr int64_t kMp3ReservoirBytes = 511 + 64;

// ADPCM in these containers is found again by byte position, not by pts.
bool seeksByByte(AVCodecID id) {
  return id == AV_CODEC_ID_ADPCM_IMA_QT || id == AV_CODEC_ID_ADPCM_IMA_WAV || id == AV_CODEC_ID_ADPCM_MS ||
         id == AV_CODEC_ID_ADPCM_SWF;
}

// Raw elementary streams, whose demuxers find a pts by reading every packet
// before it. Each of their packets starts at its own byte position, so a
// (position, pts) pair from the frame index is an exact seek point for them.
bool hasNoSeekIndex(const AVFormatContext* formatContext) {
  const std::string name = formatContext->iformat->name;
  return name == "mp3" || name == "aac";
}

// Samples, at the decoder's rate, a decoder must run before its output
// matches a decode from the start: the container's seek pre-roll, and for
// Opus 480 ms. The 80 ms its format recommends make the output listenable,
// still 1e-2 away from the whole decode on noise; 240 ms bring pink noise
// within 1e-4 but left white noise 2.7e-4 away, 360 ms 4.8e-6 and 480 ms
// 3.3e-7.
//
// After a seek FFmpeg drops the stream's start padding (the Opus pre-skip,
// up to 65,535 samples) once more from the first frames it decodes: those
// must all be frames before the chunk, or the chunk loses its start.
int64_t prerollSamples(const AVCodecContext* decoder, const AVStream* stream) {
  int64_t samples = std::max(decoder->seek_preroll, 0);
  if (decoder->codec_id == AV_CODEC_ID_OPUS) {
    samples = std::max<int64_t>(samples, decoder->sample_rate * 480 / 1000);
    samples = std::max<int64_t>(samples, decoder->delay);
    if (stream != nullptr) samples = std::max<int64_t>(samples, stream->codecpar->initial_padding);
  }
  return samples;
}

bool isWma(AVCodecID id) { return id == AV_CODEC_ID_WMAV1 || id == AV_CODEC_ID_WMAV2; }

// Source-rate samples per channel decoded before entry end.
int64_t inputSamplesBefore(const AudioPacketDecoder::Frames& frames, int64_t end) {
  int64_t sum = 0;
  for (int64_t i = 0; i < end; ++i) sum += frames[static_cast<size_t>(i)].actualSamples;
  return sum;
}

// The first entry of the segment entry end lies in: the whole pass set its
// resampler up afresh there (0 for a stream that never changes).
int64_t segmentStart(const AudioPacketDecoder::Frames& frames, int64_t end) {
  int64_t start = end;
  while (start > 0 && !frames[static_cast<size_t>(start)].startsSegment) --start;
  return start;
}

}  // namespace

AudioPacketDecoder::AudioPacketDecoder(const std::string& path, int32_t targetSampleRate, int threadCount)
    : AudioBase(path, threadCount), targetSampleRate(targetSampleRate) {
  stampFramesInStreamTime();
  initializeResampler();
}

AudioPacketDecoder::AudioPacketDecoder(const std::vector<uint8_t>& bytes, int32_t targetSampleRate,
                                       int threadCount)
    : AudioBase(bytes, threadCount), targetSampleRate(targetSampleRate) {
  stampFramesInStreamTime();
  initializeResampler();
}

void AudioPacketDecoder::initializeResampler() {
  sourceSampleRate = codecContext->sample_rate;
  channels = codecContext->ch_layout.nb_channels;
  resampler = std::make_unique<FrameResampler>(codecContext, AV_SAMPLE_FMT_FLT, targetSampleRate);
}

void AudioPacketDecoder::resetResampler() {
  resampler.reset();
  initializeResampler();
}

int AudioPacketDecoder::prepareExtract() {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex < 0) throw std::runtime_error(texts::kNoAudioStream);
  channels = codecContext->ch_layout.nb_channels;
  sourceSampleRate = codecContext->sample_rate;
  output.assign(static_cast<size_t>(std::max(channels, 0)), {});
  samplesPerChannel = 0;
  actualStartPts = -1;
  actualLastPts = -1;
  chunkFramesTaken = 0;
  return streamIndex;
}

int64_t AudioPacketDecoder::resampleFrame(const AVFrame* frame, Channels& set) {
  const int64_t converted = resampler->convert(frame, true, scratch);
  if (converted < 1) return 0;
  appendInterleaved(set, scratch.data(), converted);
  return converted;
}

int64_t AudioPacketDecoder::flushResamplerToOutput(Channels& set) {
  int64_t total = 0;
  resampler->drain(scratch, [&](const float* interleaved, int64_t got) {
    appendInterleaved(set, interleaved, got);
    total += got;
  });
  return total;
}

void AudioPacketDecoder::extractPacketAudioData(int64_t startPts, int64_t endPts) {
  const int streamIndex = prepareExtract();
  if (startPts != 0) {
    av_seek_frame(formatContext, streamIndex, startPts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(codecContext);
  }

  DecodePipeline pipeline(formatContext, codecContext);
  pipeline.run(
      [&](const AVPacket& packet) {
        // AV_NOPTS_VALUE is the smallest int64, so a packet without pts is
        // skipped whenever a start is given.
        if (packet.pts < startPts || packet.stream_index != streamIndex) return DecodePipeline::PacketAction::Skip;
        {
          std::lock_guard<std::mutex> lock(ptsMutex);
          if (actualStartPts == -1) actualStartPts = packet.pts;
          if (actualLastPts == -1 || actualLastPts < packet.pts) actualLastPts = packet.pts;
        }
        return packet.pts >= endPts ? DecodePipeline::PacketAction::QueueAndStop
                                    : DecodePipeline::PacketAction::Queue;
      },
      [this, &pipeline] { resampleFrames(pipeline); });

  std::lock_guard<std::mutex> lock(outputMutex);
  flushResamplerToOutput(output);
  samplesPerChannel = output.empty() ? 0 : static_cast<int64_t>(output[0].size());
  pipeline.getErrors().throwIfNothingDecoded(samplesPerChannel == 0);
}

void AudioPacketDecoder::resampleFrames(DecodePipeline& pipeline) {
  DecodedFrame item;
  // The frame being converted, handed back with the next request: the
  // decoder thread that allocated it lets it go.
  FramePtr frame;
  while (pipeline.nextFrame(item, frame.release())) {
    frame.reset(item.frame);
    if (!isUsableFrame(frame.get())) continue;
    std::lock_guard<std::mutex> lock(outputMutex);
    resampleFrame(frame.get(), output);
  }
}

int AudioPacketDecoder::getPrimingFrameCount(AVCodecID codecId) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codecId);
  if (descriptor == nullptr) return kDefaultPrimingFrames;
  const std::string name = descriptor->name;
  if (name.rfind("pcm_", 0) == 0) return 0;
  for (const PrimingRule& rule : kPrimingRules) {
    if (name == rule.codec) return rule.frames;
  }
  return kDefaultPrimingFrames;
}

int32_t AudioPacketDecoder::computePrimingFrames(const Frames& frames, int32_t startFrameIdx) const {
  int32_t codecFrames = getPrimingFrameCount(codecContext->codec_id);
  if (codecContext->codec_id == AV_CODEC_ID_MP3 && startFrameIdx > 1) {
    // The frame before the chunk must decode as in the whole stream, and
    // its main data may begin up to 511 bytes (the bit reservoir) back in
    // the frames before it: at low bit rates that is more than the usual
    // two frames hold.
    int64_t bytes = 0;
    int32_t k = 1;
    while (k < startFrameIdx && bytes < kMp3ReservoirBytes) {
      ++k;
      bytes += frames[static_cast<size_t>(startFrameIdx - k)].byteLength;
    }
    codecFrames = std::max(codecFrames, k);
  }
  // A decoder with a pre-roll (Opus) settles only after that much
  // audio, however short its packets; one frame more, since the first one
  // after a seek may come without its leading samples.
  const int streamIndex = bestAudioStream(formatContext);
  const int64_t preroll =
      prerollSamples(codecContext, streamIndex >= 0 ? formatContext->streams[streamIndex] : nullptr);
  if (preroll > 0 && startFrameIdx > 0) {
    int64_t covered = 0;
    int32_t k = 0;
    while (k < startFrameIdx && covered < preroll) {
      ++k;
      covered += frames[static_cast<size_t>(startFrameIdx - k)].actualSamples;
    }
    codecFrames = std::max(codecFrames, std::min(k + 1, startFrameIdx));
  }
  int32_t resamplerFrames = 0;
  if (startFrameIdx > 0 && sourceSampleRate != targetSampleRate) {
    resamplerFrames = startFrameIdx;
    int64_t covered = 0;
    for (int32_t i = startFrameIdx - 1; i >= 0; --i) {
      covered += frames[static_cast<size_t>(i)].actualSamples;
      if (covered >= warmUpSamples) {
        resamplerFrames = startFrameIdx - i;
        break;
      }
    }
  }
  return std::min(std::max(codecFrames, resamplerFrames), startFrameIdx);
}

void AudioPacketDecoder::checkChunkRange(int64_t startFrameIdx, int64_t frameCount) {
  if (startFrameIdx < 0 || frameCount < 1) {
    throw std::invalid_argument(texts::invalidChunkRange(startFrameIdx, frameCount));
  }
}

void AudioPacketDecoder::convertDiscarded(const uint8_t* const* input, int32_t samples) {
  if (resampler->get() == nullptr) return;
  const int64_t capacity =
      av_rescale_rnd(samples, targetSampleRate, resampler->getInputRate(), AV_ROUND_UP) + kWarmUpSlack;
  scratch.resize(static_cast<size_t>(capacity * channels));
  auto* out = reinterpret_cast<uint8_t*>(scratch.data());
  swr_convert(resampler->get(), &out, static_cast<int>(capacity), const_cast<const uint8_t**>(input), samples);
}

// Brings a fresh resampler to the phase the whole-stream pass had after
// position input samples: silence for position modulo one resampler period
// (less the history), then the saved history itself.
void AudioPacketDecoder::warmUp(int64_t position, int32_t historySamples,
                                const AudioInformation::ResamplerState* state) {
  // The input the resampler is set up for: the decoder's, or that of the
  // frame about to be converted when the stream has changed since.
  const AVSampleFormat format = resampler->getInputFormat();
  const int inputRate = resampler->getInputRate();
  const int bytesPerSample = av_get_bytes_per_sample(format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const auto width = static_cast<size_t>(bytesPerSample);
  const auto count = static_cast<size_t>(resampler->getInputChannels());

  int64_t silence = position - historySamples;
  if (silence > 0) {
    const int64_t divisor = targetSampleRate == 0 ? inputRate : std::gcd(inputRate, targetSampleRate);
    silence %= inputRate / divisor;
  }
  if (silence > 0) {
    const auto n = static_cast<size_t>(silence);
    std::vector<uint8_t> zeros(n * width * (planar ? 1 : count), 0);
    std::vector<const uint8_t*> planes(planar ? count : 1, zeros.data());
    convertDiscarded(planes.data(), static_cast<int32_t>(silence));
  }

  if (state == nullptr || historySamples <= 0 || state->history.size() != count) return;
  const auto n = static_cast<size_t>(historySamples);
  for (const auto& h : state->history) {
    if (h.size() < n * width) return;
  }
  if (planar) {
    std::vector<const uint8_t*> planes;
    for (const auto& h : state->history) planes.push_back(h.data());
    convertDiscarded(planes.data(), historySamples);
  } else {
    std::vector<uint8_t> interleaved(n * count * width);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < count; ++c) {
        std::memcpy(&interleaved[(i * count + c) * width], &state->history[c][i * width], width);
      }
    }
    const uint8_t* planes[1] = {interleaved.data()};
    convertDiscarded(planes, historySamples);
  }
}

void AudioPacketDecoder::extractChunkAudioData(int32_t startFrameIdx, int32_t frameCount, const Frames& frames,
                                               const AudioInformation::ResamplerState* state, bool seek) {
  checkChunkRange(startFrameIdx, frameCount);
  const int streamIndex = prepareExtract();
  const auto entries = static_cast<int64_t>(frames.size());
  const int64_t s = startFrameIdx;
  if (s >= entries) return;
  const int64_t count = std::min<int64_t>(frameCount, entries - s);
  const auto entry = [&frames](int64_t i) -> const AudioInformation::Frame& { return frames[static_cast<size_t>(i)]; };

  const AVCodecID codecId = codecContext->codec_id;
  const bool ratesDiffer = sourceSampleRate != targetSampleRate;
  // A state stands for entry s only when it was taken there; the nearest
  // earlier checkpoint's state describes another point of the stream.
  const bool stateAtStart = state != nullptr && state->inputSamplePosition == inputSamplesBefore(frames, s);
  const bool restore =
      seek && stateAtStart && (codecId == AV_CODEC_ID_OPUS || codecId == AV_CODEC_ID_VORBIS) && ratesDiffer;

  // First frame to decode, then back to one that can be sought by pts.
  int64_t candidate = 0;
  if (restore) {
    int64_t group = s;
    while (group > 0 && entry(group - 1).byteOffset == entry(s).byteOffset) --group;
    if (group > 0) {
      int64_t previous = group - 1;
      while (previous > 0 && entry(previous - 1).byteOffset == entry(group - 1).byteOffset) --previous;
      candidate = previous;
    }
    // One packet is too little for a decoder to settle (Opus needs its
    // pre-roll): start as far back as prime mode would. The frames before
    // the chunk are still only decoded, never resampled.
    candidate = std::min<int64_t>(candidate, s - computePrimingFrames(frames, startFrameIdx));
  } else {
    candidate = s - computePrimingFrames(frames, startFrameIdx);
  }
  if (!seek) candidate = 0;
  int64_t d = 0;
  for (int64_t i = candidate; i >= 1; --i) {
    if (entry(i).seekable) {
      d = i;
      break;
    }
  }
  // Packets that share a byte position (those of one Ogg page) are found by
  // the page's: a seek to the pts of a later one lands on the page start,
  // and FFmpeg then stamps the page's first packet with the pts sought (an
  // Ogg FLAC chunk held the frame before its own). Seeking to the page's
  // first packet makes the stamp true.
  while (d > 1 && entry(d).byteOffset >= 0 && entry(d - 1).byteOffset == entry(d).byteOffset && entry(d - 1).seekable) {
    --d;
  }

  bool byteSeek = false;
  if (d > 0) {
    if (seeksByByte(codecId) && entry(d).byteOffset > 0) {
      av_seek_frame(formatContext, -1, entry(d).byteOffset, AVSEEK_FLAG_BYTE);
      byteSeek = true;
    } else {
      // The index knows where entry d's packet lies: telling the demuxer
      // spares one without an index of its own from reading the file from
      // its start to find it.
      if (hasNoSeekIndex(formatContext) && entry(d).byteOffset >= 0) {
        av_add_index_entry(formatContext->streams[streamIndex], entry(d).byteOffset, entry(d).pts,
                           entry(d).byteLength, 0, AVINDEX_KEYFRAME);
      }
      av_seek_frame(formatContext, streamIndex, entry(d).pts, AVSEEK_FLAG_BACKWARD);
    }
    avcodec_flush_buffers(codecContext);
  }

  resetResampler();
  // The saved state replaces the priming frames only when a seek was made.
  const bool wmaWithState = d > 0 && !restore && stateAtStart && isWma(codecId);
  if (d > 0 && ratesDiffer) {
    if (restore || wmaWithState) {
      warmUp(state->inputSamplePosition, state->historySamples, state);
    }
  }
  // Prime mode warms the resampler up when the first frame to be resampled
  // arrives, for the position of that frame: a decoder may lose the frames
  // at the start of the packet it was flushed before, and a warm-up for
  // entry d would then leave the resampler out of phase with the index.
  const bool warmUpsAtFrames = d > 0 && ratesDiffer && !restore && !wmaWithState;
  bool warmUpPending = warmUpsAtFrames;

  // Each decoded frame is placed at an index entry, and the chunk takes the
  // frames placed at its entries. A frame's pts places it where it agrees
  // with the index; where it is missing, or says what the index does not
  // (after a byte seek the demuxer starts its time stamps afresh; after a
  // pts seek it may stamp packets otherwise than the whole pass did, as
  // those after an Ogg page whose granule position is out of sequence), the
  // frame is the entry after the last one placed, counted from the seek
  // point. Time stamps alone would take every such frame for one before or
  // after the chunk and leave the chunk empty.
  FramePlacer placer(frames, d, formatContext->streams[streamIndex]->time_base, sourceSampleRate, !byteSeek);

  Channels primingOutput(output.size());
  int64_t emitted = 0;
  bool finished = false;

  // A resampler set up afresh for a frame while still priming (the stream
  // changed, or a decoder labelled its first frame after the seek with the
  // old rate) is warmed up again for that frame's entry.
  bool emitting = false;
  const auto resampleInto = [&](const AVFrame* frame, const FramePlacer::Place& place, Channels& into) {
    const int rebuilds = resampler->getRebuilds();
    resampler->prepareFor(frame);
    if (warmUpsAtFrames && !emitting && resampler->getRebuilds() != rebuilds) warmUpPending = true;
    if (warmUpPending) {
      warmUpPending = false;
      const int64_t first = std::min(place.entry, entries - 1);
      // The whole pass's resampler started afresh at the segment's first
      // entry; a saved history belongs to the first segment only. A frame
      // whose leading samples the decoder dropped (the stream's start
      // padding, dropped again after some seeks) starts that far into its
      // entry.
      const int64_t start = segmentStart(frames, first);
      const AudioInformation::ResamplerState* history = start == 0 ? state : nullptr;
      warmUp(inputSamplesBefore(frames, first) + place.offset - inputSamplesBefore(frames, start),
             history != nullptr ? history->historySamples : 0, history);
    }
    resampleFrame(frame, into);
  };

  const auto prime = [&](const AVFrame* frame, const FramePlacer::Place& place) {
    // Frames before the seek entry (a demuxer that landed early) only
    // settle the decoder; the resampler starts at entry d. So do frames
    // whose pts the index does not know: counted into place, they may still
    // belong elsewhere (a page whose time stamp is out of sequence), and the
    // resampler waits for a frame whose place is sure.
    if (!wmaWithState && place.entry >= d && !place.guessed) {
      resampleInto(frame, place, primingOutput);
      for (auto& channel : primingOutput) channel.clear();
    }
  };
  const auto emit = [&](const AVFrame* frame, const FramePlacer::Place& place) {
    const int64_t pts = placer.ptsOf(frame, place);
    emitting = true;
    if (emitted == 0) actualStartPts = pts;
    actualLastPts = pts;
    resampleInto(frame, place, output);
    ++emitted;
  };
  const auto decide = [&](const AVFrame* frame) {
    const FramePlacer::Place place = placer.place(frame);
    if (place.entry >= s + count || emitted >= count) {
      finished = true;
    } else if (place.entry >= s) {
      emit(frame, place);
    } else if (!restore) {
      prime(frame, place);
    }
    // Restore mode drops the frames before the chunk without resampling
    // them: the saved state stands for the resampler at entry s.
  };

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  DecodeErrors errors;  // the index already refused inputs that decode to nothing
  while (!finished && av_read_frame(formatContext, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex) {
      decodePacket(codecContext, packet.get(), frame.get(), errors, [&](AVFrame* decoded) {
        // Frames without samples for every channel never made an entry either.
        if (!finished && isUsableFrame(decoded)) decide(decoded);
      });
    }
    av_packet_unref(packet.get());
  }

  if (!finished) {
    drainDecoder(codecContext, frame.get(), errors, [&](AVFrame* decoded) {
      if (!isUsableFrame(decoded)) return;
      const FramePlacer::Place place = placer.place(decoded);
      // A frame drained without a time stamp leaves the last known one.
      const int64_t pts = placer.ptsOf(decoded, place);
      if (pts != AV_NOPTS_VALUE) actualLastPts = pts;
      resampleInto(decoded, place, output);
      ++emitted;
    });
    flushResamplerToOutput(output);
  }
  chunkFramesTaken = emitted;
  samplesPerChannel = output.empty() ? 0 : static_cast<int64_t>(output[0].size());
}

}  // namespace amberlode
