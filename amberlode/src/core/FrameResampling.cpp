/*
 * Sets up libswresample contexts and converts decoded frames with them, for whatever input the
 * current frame has. FrameResampler owns one context together with a copy of the input layout it
 * was built from, and replaces both when a frame's rate, format or layout differs. A null context
 * stands for an input that cannot be converted. The free functions size output buffers, screen
 * frames and turn an out-of-memory code into an exception.
 */
#include "FrameResampling.h"

#include <new>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "AudioContextException.h"
#include "Messages.h"

namespace amberlode {

namespace {

SwrContextPtr createResampler(const AVChannelLayout& input, AVSampleFormat inputFormat, int inputRate,
                              int outputChannels, AVSampleFormat outputFormat, int outputRate, bool withReason) {
  checkOutputRate(outputRate);
  SwrContext* raw = swr_alloc();
  if (raw == nullptr) throw AudioContextException(texts::kNoResampler);
  SwrContextPtr resampler(raw);

  AVChannelLayout inputLayout{};
  AVChannelLayout outputLayout{};
  av_channel_layout_copy(&inputLayout, &input);
  av_channel_layout_default(&outputLayout, outputChannels);
  const int configured = swr_alloc_set_opts2(&raw, &outputLayout, outputFormat, outputRate, &inputLayout,
                                             inputFormat, inputRate, 0, nullptr);
  // Both layouts may own heap memory, and the options call has taken its own copies, so they are
  // released before the result is looked at, which covers the failing path as well.
  av_channel_layout_uninit(&inputLayout);
  av_channel_layout_uninit(&outputLayout);
  if (configured < 0) {
    resampler.release();  // the library has already freed the context
    std::string message = texts::kNoResamplerOptions;
    if (withReason) {
      char reason[64] = {};
      av_strerror(configured, reason, sizeof reason);
      message += std::string(texts::kReasonSeparator) + reason;
    }
    throw AudioContextException(message);
  }
  if (swr_init(raw) < 0) throw AudioContextException(texts::kResamplerNotInitialized);
  return resampler;
}

}  // namespace

// Other codes pass through silently, sample counts of 0 or more included, so callers can hand over
// a raw FFmpeg result before looking at its sign.
void throwIfOutOfMemory(int code) {
  if (code != AVERROR(ENOMEM)) return;
  char reason[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, reason, sizeof reason);
  throw AudioContextException(texts::outOfMemory(reason));
}

void checkOutputRate(int outputRate) {
  if (outputRate > 0 && (outputRate < kMinimumOutputRate || outputRate > kMaximumOutputRate)) {
    throw AudioContextException(texts::sampleRateOutOfRange(kMinimumOutputRate, kMaximumOutputRate, outputRate));
  }
}

FrameResampler::FrameResampler(const AVCodecContext* decoder, AVSampleFormat outputFormat, int outputRate,
                               bool withReason)
    : inputFormat(decoder->sample_fmt),
      inputRate(decoder->sample_rate),
      outputFormat(outputFormat),
      outputRate(outputRate),
      outputChannels(decoder->ch_layout.nb_channels) {
  if (av_channel_layout_copy(&inputLayout, &decoder->ch_layout) < 0) throw std::bad_alloc();
  try {
    build(withReason);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the copied layout has
    // to be released here.
    av_channel_layout_uninit(&inputLayout);
    throw;
  }
}

FrameResampler::~FrameResampler() { av_channel_layout_uninit(&inputLayout); }

void FrameResampler::build(bool withReason) {
  context = createResampler(inputLayout, inputFormat, inputRate, outputChannels, outputFormat, outputRate,
                            withReason);
}

// The old context goes first: should build throw, context is then null and convert skips frames,
// where otherwise the old one would stay in use. Unlike in rebuildFor, the exception reaches the
// caller.
void FrameResampler::reset() {
  context.reset();
  build(true);
}

// A layout that names no speaker order matches any of the same channel
// count: the demuxer often knows only the count, the decoder the order.
bool FrameResampler::follows(const AVFrame* frame) const {
  if (frame->sample_rate != inputRate || frame->format != inputFormat) return false;
  const AVChannelLayout& layout = frame->ch_layout;
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || inputLayout.order == AV_CHANNEL_ORDER_UNSPEC) {
    return layout.nb_channels == inputLayout.nb_channels;
  }
  return av_channel_layout_compare(&layout, &inputLayout) == 0;
}

// A set-up FFmpeg refuses for one part of a damaged stream leaves that part
// out; the frames after it are converted again once their input changes.
void FrameResampler::rebuildFor(const AVFrame* frame) {
  ++rebuilds;
  context.reset();
  av_channel_layout_uninit(&inputLayout);
  // The new input is recorded before the build is tried, so follows() matches the next frame of a
  // refused input and the set-up is not attempted again for it.
  if (av_channel_layout_copy(&inputLayout, &frame->ch_layout) < 0) throw std::bad_alloc();
  inputFormat = static_cast<AVSampleFormat>(frame->format);
  inputRate = frame->sample_rate;
  if (inputRate <= 0 || inputLayout.nb_channels <= 0) return;
  try {
    build(true);
  } catch (const AudioContextException&) {
    context.reset();
  }
}

// capacityFor must have accepted this same frame first: that makes sure context is not null and
// keeps capacity within int (at most 10 * 768000 = 7680000).
int FrameResampler::convertInto(const AVFrame* frame, uint8_t* const* planes, int64_t capacity) {
  const int got = swr_convert(context.get(), const_cast<uint8_t**>(planes), static_cast<int>(capacity),
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  throwIfOutOfMemory(got);
  return got;
}

bool isUsableFrame(const AVFrame* frame) {
  if (frame == nullptr) return false;
  const int channels = frame->ch_layout.nb_channels;
  if (channels <= 0) return false;
  if (!av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format))) return frame->data[0] != nullptr;
  if (frame->extended_data == nullptr) return false;
  for (int c = 0; c < channels; ++c) {
    if (frame->extended_data[c] == nullptr) return false;
  }
  return true;
}

int64_t pendingOutput(SwrContext* resampler, int inputRate, int outputRate) {
  const int64_t delay = swr_get_delay(resampler, inputRate);
  if (delay <= 0) return 0;
  return av_rescale_rnd(delay, outputRate, inputRate, AV_ROUND_UP);
}

int64_t outputCapacity(SwrContext* resampler, int64_t inputSamples, int inputRate, int outputRate,
                       bool withDelay) {
  // 1024 samples from 44100 to 48000 Hz come to 1114.6, so 1115; with 16 held back (17.4, so 18)
  // the room is 1133.
  int64_t capacity = av_rescale_rnd(inputSamples, outputRate, inputRate, AV_ROUND_UP);
  if (withDelay) capacity += pendingOutput(resampler, inputRate, outputRate);
  return capacity;
}

}  // namespace amberlode
