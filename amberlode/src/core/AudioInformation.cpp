#include "AudioInformation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "DecodePipeline.h"
#include "Messages.h"

namespace amberlode {

namespace {

constexpr const char* kStatelessCodecs[] = {"mp1", "mp2", "mp3", "aac", "wmav1", "wmav2", "flac", "alac", "wavpack"};

}  // namespace

bool isStatelessCodec(AVCodecID id) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
  if (descriptor == nullptr) return false;
  const std::string name = descriptor->name;
  if (name.rfind("pcm_", 0) == 0) return true;
  return std::find(std::begin(kStatelessCodecs), std::end(kStatelessCodecs), name) != std::end(kStatelessCodecs);
}

AudioInformation::AudioInformation(const std::string& path, int32_t targetSampleRate)
    : AudioBase(path, kStreamDecoderThreads), targetSampleRate(targetSampleRate) {
  stampFramesInStreamTime();
  initializeResampler();
  extractAudioFrames();
}

AudioInformation::AudioInformation(const std::vector<uint8_t>& bytes, int32_t targetSampleRate)
    : AudioBase(bytes, kStreamDecoderThreads), targetSampleRate(targetSampleRate) {
  stampFramesInStreamTime();
  initializeResampler();
  extractAudioFrames();
}

void AudioInformation::initializeResampler() {
  resampler = std::make_unique<FrameResampler>(codecContext, AV_SAMPLE_FMT_FLT, targetSampleRate);
}

void AudioInformation::extractAudioFrames() {
  const int streamIndex = bestAudioStream(formatContext);
  if (streamIndex < 0) throw std::runtime_error(texts::kNoAudioStream);
  const AVStream* stream = formatContext->streams[streamIndex];
  codecInfo = readCodecInfo(stream, streamIndex);
  statefulCodec = !isStatelessCodec(stream->codecpar->codec_id);
  channels = codecInfo.channels;

  // Read before the decoder thread starts: it alone touches the codec
  // context from then on.
  const int sourceRate = codecContext->sample_rate;
  const auto format = static_cast<AVSampleFormat>(codecContext->sample_fmt);
  DecodePipeline pipeline(formatContext, codecContext);
  pipeline.run(
      [streamIndex](const AVPacket& packet) {
        return packet.stream_index == streamIndex ? DecodePipeline::PacketAction::Queue
                                                  : DecodePipeline::PacketAction::Skip;
      },
      [this, &pipeline, sourceRate, format] { resampleFrames(pipeline, sourceRate, format); });

  pipeline.getErrors().throwIfNothingDecoded(frames.empty());

  // The index may live in the cache for the rest of the process: keep no
  // growth slack.
  frames.shrink_to_fit();
  totalSamples = 0;
  for (const Frame& frame : frames) totalSamples += frame.samples;
  duration = static_cast<double>(totalSamples) / targetSampleRate;
  // The resampler only counted samples, and a cached index keeps no file,
  // demuxer or decoder open: a chunk request opens the file afresh.
  resampler.reset();
  closeInput();
}

// Resample thread. Checkpoints are chosen as the frames arrive: once the
// output since the last checkpoint reaches checkpointInterval, the next
// frame with a pts becomes the next checkpoint. That keeps one state per
// checkpoint in memory instead of one per frame, and chooses the same
// frames as a walk over the finished index would, since the choice depends
// only on the samples of earlier entries (the tail that the drain adds to
// the last entry can no longer move a checkpoint).
void AudioInformation::resampleFrames(DecodePipeline& pipeline, int sourceRate, AVSampleFormat format) {
  const bool keepStates = sourceRate != targetSampleRate;
  const int bytesPerSample = av_get_bytes_per_sample(format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const size_t historyBytes = static_cast<size_t>(historyCapacity) * static_cast<size_t>(bytesPerSample);

  std::vector<std::vector<uint8_t>> history(static_cast<size_t>(std::max(channels, 0)));
  int64_t inputSamples = 0;
  std::vector<float> scratch;  // output is counted, never kept
  int64_t sinceCheckpoint = 0;
  bool checkpointDue = false;

  // Only the newest historyCapacity samples can survive, so only those of
  // a frame are copied.
  auto appendHistory = [&](const AVFrame* frame) {
    const auto n = static_cast<size_t>(frame->nb_samples);
    const size_t kept = std::min(n, static_cast<size_t>(historyCapacity));
    const auto width = static_cast<size_t>(bytesPerSample);
    for (int c = 0; c < channels; ++c) {
      std::vector<uint8_t>& h = history[static_cast<size_t>(c)];
      if (planar) {
        const uint8_t* plane = frame->extended_data[c];
        h.insert(h.end(), plane + (n - kept) * width, plane + n * width);
      } else {
        const uint8_t* data = frame->data[0];
        for (size_t i = n - kept; i < n; ++i) {
          const uint8_t* sample = data + (i * static_cast<size_t>(channels) + static_cast<size_t>(c)) * width;
          h.insert(h.end(), sample, sample + width);
        }
      }
      if (h.size() > historyBytes) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(historyBytes));
    }
  };

  DecodedFrame item;
  // The frame being read, handed back with the next request: the decoder
  // thread that allocated it lets it go.
  FramePtr owned;
  while (pipeline.nextFrame(item, owned.release())) {
    owned.reset(item.frame);
    const AVFrame* frame = owned.get();
    if (!isUsableFrame(frame)) continue;

    const auto k = static_cast<int32_t>(frames.size());
    const bool hasPts = frame->pts != AV_NOPTS_VALUE;
    // The history is kept in the decoder's first layout and format; a part
    // of the stream in another (files joined end to end) adds none.
    const bool historyFits = frame->ch_layout.nb_channels == channels && frame->format == format;
    if (keepStates && !item.flushed) {
      if (hasPts && (k == 0 || checkpointDue)) {
        ResamplerState state;
        state.history = history;
        state.historySamples = history.empty() ? 0 : static_cast<int32_t>(history[0].size() / bytesPerSample);
        state.inputSamplePosition = inputSamples;
        resamplerStates[k] = std::move(state);
      }
      if (historyFits) appendHistory(frame);
    }
    if (!item.flushed && hasPts && checkpointDue) {
      checkpointDue = false;
      sinceCheckpoint = 0;
    }
    if (!item.flushed) inputSamples += frame->nb_samples;

    const int rebuilds = resampler->getRebuilds();
    const int64_t n = resampler->convert(frame, true, scratch);
    const bool startsSegment = k > 0 && resampler->getRebuilds() != rebuilds;
    const auto converted = static_cast<int32_t>(std::max<int64_t>(n, 0));

    if (item.flushed) {
      if (!frames.empty()) frames.back().samples += converted;
      continue;
    }
    frames.push_back(
        Frame{k, item.byteOffset, item.byteLength, converted, frame->nb_samples, frame->pts, hasPts, startsSegment});
    if (!checkpointDue) {
      sinceCheckpoint += converted;
      if (sinceCheckpoint >= checkpointInterval) checkpointDue = true;
    }
  }

  resampler->drain(scratch, [this](const float*, int64_t got) {
    if (!frames.empty()) frames.back().samples += static_cast<int32_t>(got);
  });
}

int64_t AudioInformation::samplesIn(int64_t start, int64_t count) const {
  const auto size = static_cast<int64_t>(frames.size());
  int64_t sum = 0;
  for (int64_t i = std::max<int64_t>(start, 0); i < size && i - start < count; ++i) {
    sum += frames[static_cast<size_t>(i)].samples;
  }
  return sum;
}

const AudioInformation::ResamplerState* AudioInformation::getResamplerState(int32_t frameIndex) const {
  const ResamplerState* best = nullptr;
  int32_t bestIndex = -1;
  for (const auto& [index, state] : resamplerStates) {
    if (index <= frameIndex && index > bestIndex) {
      bestIndex = index;
      best = &state;
    }
  }
  return best;
}

std::vector<int32_t> AudioInformation::getCheckpoints() const {
  std::vector<int32_t> indexes;
  for (const auto& entry : resamplerStates) indexes.push_back(entry.first);
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

}  // namespace amberlode
