/*
 * Converts a whole clip through libswresample while the object is being constructed. The arguments
 * are checked first; resample() then configures a context, feeds the input in blocks, drains what
 * the filter still holds and trims the output to the samples really produced. Output vectors are
 * grown before each conversion call, and the count passed along never exceeds the room behind the
 * write position. The input is released at the end of a non-empty conversion.
 */
#include "AudioResampler.h"
#include "Messages.h"

#include <algorithm>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace amberlode {

namespace {

constexpr int kCapacityMargin = 256;
// Input samples per channel handed to libswresample at once: at the largest
// rate ratio the bounds allow (768), its output still fits an int.
constexpr int64_t kInputBlock = 1 << 20;

std::string errorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The cast truncates, so two parts of 1.6 ms print as 1 each while their total prints as 3.
long long millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

AudioResampler::AudioResampler(std::vector<std::vector<float>> channelsIn, int fromSampleRate, int toSampleRate,
                               int toChannels)
    : input(std::move(channelsIn)),
      fromSampleRate(fromSampleRate),
      toSampleRate(toSampleRate),
      inputChannels(static_cast<int>(input.size())),
      outputChannels(toChannels) {
  if (input.empty()) throw std::runtime_error(texts::kInputChannelsEmpty);
  if (fromSampleRate <= 0 || toSampleRate <= 0) throw std::runtime_error(texts::kSampleRatesNotPositive);
  // kInputBlock relies on these bounds: 1048576 samples at a ratio of 768 make 805306368, below
  // the int limit of 2147483647.
  checkOutputRate(fromSampleRate);
  checkOutputRate(toSampleRate);
  if (toChannels != 1 && toChannels != 2) throw std::runtime_error(texts::kOutputChannelCount);
  if (inputChannels != 1 && inputChannels != 2) throw std::runtime_error(texts::kInputChannelCount);
  // The conversion reads the first channel's length from every channel.
  for (const auto& channel : input) {
    if (channel.size() != input[0].size()) throw std::runtime_error(texts::kInputChannelLengths);
  }
  resample();
}

void AudioResampler::resample() {
  const auto n = static_cast<int64_t>(input[0].size());
  // Empty channels are valid input: the output gets its channel count with no samples, and no
  // context is created.
  if (n == 0) {
    output.assign(static_cast<size_t>(outputChannels), {});
    outputSampleCount = 0;
    return;
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();

  AVChannelLayout inLayout{};
  AVChannelLayout outLayout{};
  av_channel_layout_default(&inLayout, inputChannels);
  av_channel_layout_default(&outLayout, outputChannels);
  SwrContext* raw = nullptr;
  const int configured = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, toSampleRate, &inLayout,
                                             AV_SAMPLE_FMT_FLTP, fromSampleRate, 0, nullptr);
  // The context holds its own copies of the layouts, so both are released before the check below
  // can throw.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (configured < 0 || raw == nullptr) throw std::runtime_error(texts::kNoSwrContext);
  context.reset(raw);

  if (toSampleRate > fromSampleRate) {
    // A longer filter with an explicit cutoff just under the source's
    // Nyquist frequency keeps upsampled material free of imaging.
    av_opt_set_int(raw, "filter_size", 128, 0);
    av_opt_set_int(raw, "exact_rational", 0, 0);
    av_opt_set_int(raw, "linear_interp", 0, 0);
    // From 44100 to 48000 this is 41895 / 48000, about 0.873.
    av_opt_set_double(raw, "cutoff", fromSampleRate * 0.95 / toSampleRate, 0);
  }
  const int initialized = swr_init(raw);
  if (initialized < 0) throw std::runtime_error(texts::kSwrNotInitialized + errorText(initialized));
  const Clock::time_point initialisedAt = Clock::now();

  // Sizes in 64 bits: the output is sized from the rates once, and the
  // input goes through libswresample (whose counts are int) in blocks.
  const int64_t capacity = av_rescale_rnd(n, toSampleRate, fromSampleRate, AV_ROUND_UP) + kCapacityMargin;
  // One second at 44100 going to 48000 starts with 48256 samples per channel.
  output.assign(static_cast<size_t>(outputChannels), std::vector<float>(static_cast<size_t>(capacity)));

  std::vector<const uint8_t*> in(static_cast<size_t>(inputChannels));
  std::vector<uint8_t*> out(static_cast<size_t>(outputChannels));
  // Growing a vector may move its storage, so the pointers are taken anew after the resizes and
  // before each swr_convert.
  auto pointAt = [&](int64_t offset) {
    for (int c = 0; c < outputChannels; ++c) out[c] = reinterpret_cast<uint8_t*>(output[c].data() + offset);
  };

  int64_t total = 0;
  // 2500000 samples go in as 1048576, 1048576 and 402848. Each block counts as consumed in full,
  // because libswresample buffers what it cannot output yet.
  for (int64_t done = 0; done < n;) {
    const int64_t block = std::min<int64_t>(kInputBlock, n - done);
    for (int c = 0; c < inputChannels; ++c) in[c] = reinterpret_cast<const uint8_t*>(input[c].data() + done);
    const int64_t room = swr_get_out_samples(raw, static_cast<int>(block));
    // A negative room is an error code and counts as 0, so at least the margin is requested.
    const int64_t want = std::max<int64_t>(room, 0) + kCapacityMargin;
    for (auto& channel : output) {
      if (static_cast<int64_t>(channel.size()) < total + want) channel.resize(static_cast<size_t>(total + want));
    }
    pointAt(total);
    const int converted = swr_convert(raw, out.data(), static_cast<int>(want), in.data(), static_cast<int>(block));
    if (converted < 0) throw std::runtime_error(texts::kSwrConvertFailed + errorText(converted));
    total += converted;
    done += block;
  }

  // Null input makes libswresample flush its delay. A pass that yields nothing also ends the loop,
  // so a delay that stays above 0 cannot keep it running.
  while (true) {
    const int64_t delay = swr_get_delay(raw, fromSampleRate);
    if (delay <= 0) break;
    // Rounding up keeps a short tail: a delay of 1 sample from 48000 to 8000 asks for 1, not 0.
    const int64_t more = av_rescale_rnd(delay, toSampleRate, fromSampleRate, AV_ROUND_UP);
    if (more <= 0) break;
    for (auto& channel : output) {
      if (static_cast<int64_t>(channel.size()) < total + more) channel.resize(static_cast<size_t>(total + more));
    }
    pointAt(total);
    const int drained = swr_convert(raw, out.data(), static_cast<int>(more), nullptr, 0);
    if (drained <= 0) break;
    total += drained;
  }
  const Clock::time_point end = Clock::now();

  // Cuts the unused slack, so each channel's size equals outputSampleCount.
  for (auto& channel : output) channel.resize(static_cast<size_t>(total));
  outputSampleCount = total;

  std::cout << texts::resamplerTimings(n, fromSampleRate, toSampleRate, inputChannels, outputChannels,
                                         millisecondsBetween(start, initialisedAt),
                                         millisecondsBetween(initialisedAt, end), millisecondsBetween(start, end))
            << std::endl;

  input.clear();
  input.shrink_to_fit();
}

}  // namespace amberlode
