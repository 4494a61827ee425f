#include "FrameResampling.h"

#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "AudioContextException.h"

namespace amberlode {

SwrContextPtr createFrameResampler(const AVCodecContext* decoder, AVSampleFormat outputFormat, int outputRate,
                                   bool withReason) {
  SwrContext* raw = swr_alloc();
  if (raw == nullptr) throw AudioContextException("Could not allocate resampler context");
  SwrContextPtr resampler(raw);

  AVChannelLayout inputLayout{};
  AVChannelLayout outputLayout{};
  av_channel_layout_copy(&inputLayout, &decoder->ch_layout);
  av_channel_layout_default(&outputLayout, decoder->ch_layout.nb_channels);
  const int configured = swr_alloc_set_opts2(&raw, &outputLayout, outputFormat, outputRate, &inputLayout,
                                             decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  av_channel_layout_uninit(&outputLayout);
  if (configured < 0) {
    resampler.release();  // the library has already freed the context
    std::string message = "Could not allocate resampler options";
    if (withReason) {
      char reason[64] = {};
      av_strerror(configured, reason, sizeof reason);
      message += std::string(": ") + reason;
    }
    throw AudioContextException(message);
  }
  if (swr_init(raw) < 0) throw AudioContextException("Could not initialize resampler");
  return resampler;
}

bool isUsableFrame(const AVFrame* frame, int channels) {
  if (frame == nullptr) return false;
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
  int64_t capacity = av_rescale_rnd(inputSamples, outputRate, inputRate, AV_ROUND_UP);
  if (withDelay) capacity += pendingOutput(resampler, inputRate, outputRate);
  return capacity;
}

}  // namespace amberlode
