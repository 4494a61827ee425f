#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

namespace amberlode {

struct SwrContextDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;

// A resampler from the decoder's layout, format and rate to interleaved
// outputFormat at outputRate, in FFmpeg's default layout for the decoder's
// channel count. Throws AudioContextException; withReason appends FFmpeg's
// text to the options failure.
SwrContextPtr createFrameResampler(const AVCodecContext* decoder, AVSampleFormat outputFormat, int outputRate,
                                   bool withReason = true);

// Whether a decoded frame carries sample data for each of its channels.
bool isUsableFrame(const AVFrame* frame, int channels);

// Samples per channel that converting inputSamples (source rate) may yield at
// outputRate, rounded up; withDelay adds what the resampler still holds back.
int64_t outputCapacity(SwrContext* resampler, int64_t inputSamples, int inputRate, int outputRate,
                       bool withDelay = true);

// What the resampler still holds back, in output samples (0 when nothing).
int64_t pendingOutput(SwrContext* resampler, int inputRate, int outputRate);

// A conversion is attempted only for 1 sample up to ten seconds of output.
inline bool isConvertibleCapacity(int64_t capacity, int outputRate) {
  return capacity >= 1 && capacity <= 10 * static_cast<int64_t>(outputRate);
}

// Converts a usable frame into buffer (interleaved, capacity samples per
// channel at most); returns the samples per channel written, or FFmpeg's
// negative error.
template <class Sample>
int convertFrame(SwrContext* resampler, const AVFrame* frame, int64_t capacity, int channels,
                 std::vector<Sample>& buffer) {
  buffer.resize(static_cast<size_t>(capacity * channels));
  auto* out = reinterpret_cast<uint8_t*>(buffer.data());
  return swr_convert(resampler, &out, static_cast<int>(capacity),
                     const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
}

// Appends count interleaved samples per channel to one vector per channel.
template <class Sample>
void appendInterleaved(std::vector<std::vector<Sample>>& channels, const Sample* interleaved, int64_t count) {
  const auto n = static_cast<size_t>(count);
  const size_t stride = channels.size();
  for (size_t c = 0; c < stride; ++c) {
    std::vector<Sample>& channel = channels[c];
    const size_t start = channel.size();
    channel.resize(start + n);
    Sample* out = channel.data() + start;
    for (size_t k = 0; k < n; ++k) out[k] = interleaved[k * stride + c];
  }
}

// Drains what the resampler holds back at the end of the signal, handing
// each conversion (interleaved, count samples per channel) to sink.
template <class Sample, class Sink>
void drainResampler(SwrContext* resampler, int inputRate, int outputRate, int channels,
                    std::vector<Sample>& buffer, Sink&& sink) {
  while (true) {
    const int64_t pending = pendingOutput(resampler, inputRate, outputRate);
    if (!isConvertibleCapacity(pending, outputRate)) return;
    buffer.resize(static_cast<size_t>(pending * channels));
    auto* out = reinterpret_cast<uint8_t*>(buffer.data());
    const int got = swr_convert(resampler, &out, static_cast<int>(pending), nullptr, 0);
    if (got <= 0) return;
    sink(buffer.data(), got);
    if (got < pending) return;
  }
}

}  // namespace amberlode
