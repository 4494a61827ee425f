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
#include "Messages.h"

namespace amberlode {

namespace {

// Extra room, in output samples, of each warm-up conversion.
constexpr int64_t kWarmUpSlack = 64;
// Entries at the start of a chunk examined for a missing pts.
constexpr int64_t kPtsProbeEntries = 10;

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
  while (pipeline.nextFrame(item)) {
    const FramePtr frame(item.frame);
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
                                               const AudioInformation::ResamplerState* state) {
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
      stateAtStart && (codecId == AV_CODEC_ID_OPUS || codecId == AV_CODEC_ID_VORBIS) && ratesDiffer;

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
  } else {
    candidate = s - computePrimingFrames(frames, startFrameIdx);
  }
  int64_t d = 0;
  for (int64_t i = candidate; i >= 1; --i) {
    if (entry(i).seekable) {
      d = i;
      break;
    }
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
  const int64_t primingFrames = s - d;

  resetResampler();
  const bool wmaWithState = !restore && stateAtStart && isWma(codecId);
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

  const int64_t chunkStartPts = entry(s).pts;
  const int64_t chunkLastPts = entry(s + count - 1).pts;
  const int64_t seekPts = entry(d).pts;
  int64_t missingPts = 0;
  for (int64_t i = s; i < s + std::min(kPtsProbeEntries, count); ++i) missingPts += entry(i).seekable ? 0 : 1;

  Channels primingOutput(output.size());
  int64_t received = 0;
  int64_t emitted = 0;
  bool finished = false;

  // After a byte seek the demuxer starts its time stamps afresh, so they no
  // longer match the index: frames are then counted from entry d and carry
  // the pts the index gives them.
  const auto ptsOf = [&](const AVFrame* frame) {
    return byteSeek ? entry(std::min(d + received, entries - 1)).pts : frame->pts;
  };
  // A resampler set up afresh for a frame while still priming (the stream
  // changed, or a decoder labelled its first frame after the seek with the
  // old rate) is warmed up again for that frame's entry.
  bool emitting = false;
  const auto resampleInto = [&](const AVFrame* frame, Channels& into) {
    const int rebuilds = resampler->getRebuilds();
    resampler->prepareFor(frame);
    if (warmUpsAtFrames && !emitting && resampler->getRebuilds() != rebuilds) warmUpPending = true;
    if (warmUpPending) {
      warmUpPending = false;
      int64_t first = byteSeek ? std::min(d + received, entries - 1) : d;
      if (!byteSeek && frame->pts != AV_NOPTS_VALUE) {
        for (int64_t i = d; i < s + count; ++i) {
          if (entry(i).seekable && entry(i).pts == frame->pts) {
            first = i;
            break;
          }
        }
      }
      // The whole pass's resampler started afresh at the segment's first
      // entry; a saved history belongs to the first segment only.
      const int64_t start = segmentStart(frames, first);
      const AudioInformation::ResamplerState* history = start == 0 ? state : nullptr;
      warmUp(inputSamplesBefore(frames, first) - inputSamplesBefore(frames, start),
             history != nullptr ? history->historySamples : 0, history);
    }
    resampleFrame(frame, into);
  };

  const auto prime = [&](const AVFrame* frame) {
    // Frames before the one the warm-up assumed (a demuxer that landed
    // early) only settle the decoder; the resampler starts at entry d.
    const bool beforeSeekFrame = d > 0 && !byteSeek && frame->pts != AV_NOPTS_VALUE && frame->pts < seekPts;
    if (!wmaWithState && !beforeSeekFrame) {
      resampleInto(frame, primingOutput);
      for (auto& channel : primingOutput) channel.clear();
    }
    ++received;
  };
  const auto emit = [&](const AVFrame* frame) {
    if (emitted >= count) {
      finished = true;
      return;
    }
    const int64_t pts = ptsOf(frame);
    emitting = true;
    if (emitted == 0) actualStartPts = pts;
    actualLastPts = pts;
    resampleInto(frame, output);
    ++emitted;
    ++received;
  };
  const auto decide = [&](const AVFrame* frame) {
    const bool hasPts = frame->pts != AV_NOPTS_VALUE;
    if (restore) {
      if (hasPts && frame->pts < chunkStartPts) {
        ++received;
      } else {
        emit(frame);
      }
    } else if (byteSeek || missingPts > 0 || !hasPts) {
      if (received < primingFrames) {
        prime(frame);
      } else {
        emit(frame);
      }
    } else if (frame->pts < chunkStartPts) {
      prime(frame);
    } else if (frame->pts <= chunkLastPts) {
      emit(frame);
    } else {
      finished = true;
    }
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
      // A frame drained without a time stamp leaves the last known one.
      const int64_t pts = ptsOf(decoded);
      if (pts != AV_NOPTS_VALUE) actualLastPts = pts;
      resampleInto(decoded, output);
      ++received;
    });
    flushResamplerToOutput(output);
  }
  samplesPerChannel = output.empty() ? 0 : static_cast<int64_t>(output[0].size());
}

}  // namespace amberlode
