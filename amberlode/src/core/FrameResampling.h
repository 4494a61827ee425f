#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace amberlode {

struct SwrContextDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;

// An FFmpeg error that says the machine, not the stream, failed (memory ran
// out) ends the decode: skipping it like a damaged frame would make a short
// result look complete. Throws AudioContextException naming it.
void throwIfOutOfMemory(int code);

// Output rates a decoding path accepts, in Hz. Positive rates outside the
// range are refused before they size anything; 0 and below are left to the
// resampler set-up, which refuses them with its own texts.
constexpr int kMinimumOutputRate = 1000;
constexpr int kMaximumOutputRate = 768000;

// Throws AudioContextException "Sample rate out of range: ..." for a positive
// rate outside kMinimumOutputRate..kMaximumOutputRate.
void checkOutputRate(int outputRate);

// Whether a decoded frame carries sample data for each of its own channels
// (a stream may change its channel count from one frame to the next).
bool isUsableFrame(const AVFrame* frame);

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
  const int got = swr_convert(resampler, &out, static_cast<int>(capacity),
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  throwIfOutOfMemory(got);
  return got;
}

// Reads one channel out of interleaved samples: every stride-th value from
// a start. Inserting through it constructs each output sample once from its
// source, where resizing first would fill the new room with zeros only to
// overwrite every one of them.
template <class Sample>
class StridedReader {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Sample;
  using difference_type = std::ptrdiff_t;
  using pointer = const Sample*;
  using reference = const Sample&;

  StridedReader(const Sample* at, difference_type stride) : at(at), stride(stride) {}
  reference operator*() const { return *at; }
  reference operator[](difference_type n) const { return at[n * stride]; }
  StridedReader& operator++() {
    at += stride;
    return *this;
  }
  StridedReader operator++(int) {
    StridedReader before = *this;
    at += stride;
    return before;
  }
  StridedReader& operator--() {
    at -= stride;
    return *this;
  }
  StridedReader operator--(int) {
    StridedReader before = *this;
    at -= stride;
    return before;
  }
  StridedReader& operator+=(difference_type n) {
    at += n * stride;
    return *this;
  }
  StridedReader& operator-=(difference_type n) {
    at -= n * stride;
    return *this;
  }
  friend StridedReader operator+(StridedReader r, difference_type n) { return r += n; }
  friend StridedReader operator+(difference_type n, StridedReader r) { return r += n; }
  friend StridedReader operator-(StridedReader r, difference_type n) { return r -= n; }
  friend difference_type operator-(const StridedReader& a, const StridedReader& b) {
    return (a.at - b.at) / a.stride;
  }
  friend bool operator==(const StridedReader& a, const StridedReader& b) { return a.at == b.at; }
  friend bool operator!=(const StridedReader& a, const StridedReader& b) { return a.at != b.at; }
  friend bool operator<(const StridedReader& a, const StridedReader& b) { return a.at < b.at; }
  friend bool operator>(const StridedReader& a, const StridedReader& b) { return a.at > b.at; }
  friend bool operator<=(const StridedReader& a, const StridedReader& b) { return a.at <= b.at; }
  friend bool operator>=(const StridedReader& a, const StridedReader& b) { return a.at >= b.at; }

 private:
  const Sample* at;
  difference_type stride;
};

// Appends count interleaved samples per channel to one vector per channel.
// Every appended sample is written exactly once, from its source.
template <class Sample>
void appendInterleaved(std::vector<std::vector<Sample>>& channels, const Sample* interleaved, int64_t count) {
  if (count <= 0) return;
  const auto stride = static_cast<std::ptrdiff_t>(channels.size());
  for (std::ptrdiff_t c = 0; c < stride; ++c) {
    std::vector<Sample>& channel = channels[static_cast<size_t>(c)];
    const StridedReader<Sample> first(interleaved + c, stride);
    channel.insert(channel.end(), first, first + static_cast<std::ptrdiff_t>(count));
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
    throwIfOutOfMemory(got);
    if (got <= 0) return;
    sink(buffer.data(), got);
    if (got < pending) return;
  }
}

// The frame resampler of a decoding path. It is built for the decoder's
// layout, format and rate and follows the frames: when one arrives with
// another channel layout, sample format or rate (files joined end to end, a
// stream that switches from stereo to mono), what the old set-up still holds
// is let go and a new one is built for the frame, as the ffmpeg command
// line reconfigures its filters (its output stays sample for sample the
// same as that tool's; the old set-up's filter tail, a few dozen samples
// at a change of rate, is not played out). The output side never changes: interleaved
// outputFormat at outputRate, in the default layout of the decoder's
// channel count. Used by one thread at a time.
class FrameResampler {
 public:
  // Throws AudioContextException when the decoder's input cannot be set up
  // (withReason appends FFmpeg's text to the options failure) and for an
  // output rate checkOutputRate refuses.
  FrameResampler(const AVCodecContext* decoder, AVSampleFormat outputFormat, int outputRate, bool withReason = true);
  ~FrameResampler();
  FrameResampler(const FrameResampler&) = delete;
  FrameResampler& operator=(const FrameResampler&) = delete;

  SwrContext* get() const { return context.get(); }
  int getInputRate() const { return inputRate; }
  int getOutputRate() const { return outputRate; }
  int getOutputChannels() const { return outputChannels; }
  // How often the resampler was set up afresh for a changed input.
  int getRebuilds() const { return rebuilds; }

  // A fresh resampler for the input the last frame had (the decoder's at first).
  void reset();

  // Makes the resampler ready for frame's input (a new set-up when it
  // differs from the last), so that what is fed to it before the frame
  // itself (a warm-up) is not lost to a rebuild.
  void prepareFor(const AVFrame* frame) {
    if (!follows(frame)) rebuildFor(frame);
  }
  AVSampleFormat getInputFormat() const { return inputFormat; }
  int getInputChannels() const { return inputLayout.nb_channels; }

  // Converts one usable frame into buffer (interleaved) and returns the
  // samples per channel written; 0 or less when the frame is skipped (output
  // outside 1 sample .. 10 seconds, a conversion error, or an input FFmpeg
  // cannot convert). A frame whose input differs from the last's is
  // converted by a new set-up built for it.
  template <class Sample>
  int64_t convert(const AVFrame* frame, bool withDelay, std::vector<Sample>& buffer) {
    prepareFor(frame);
    if (!context) return 0;
    const int64_t capacity = outputCapacity(context.get(), frame->nb_samples, inputRate, outputRate, withDelay);
    if (!isConvertibleCapacity(capacity, outputRate)) return 0;
    return convertFrame(context.get(), frame, capacity, outputChannels, buffer);
  }

  // Drains what the resampler holds back, at the end of the signal or of
  // one input set-up.
  template <class Sample, class Sink>
  void drain(std::vector<Sample>& buffer, Sink&& sink) {
    if (context) drainResampler(context.get(), inputRate, outputRate, outputChannels, buffer, sink);
  }

  // The same two steps for a caller that gives the output room itself (a
  // planar output format writes each channel straight where it is kept):
  // capacityFor sets up for frame and says how many samples per channel
  // its conversion may write (0: the frame is skipped, as convert skips
  // it); convertInto then writes them to planes (one per channel for a
  // planar format, one for a packed one) and returns the count written or
  // FFmpeg's negative error.
  int64_t capacityFor(const AVFrame* frame, bool withDelay) {
    prepareFor(frame);
    if (!context) return 0;
    const int64_t capacity = outputCapacity(context.get(), frame->nb_samples, inputRate, outputRate, withDelay);
    return isConvertibleCapacity(capacity, outputRate) ? capacity : 0;
  }
  int convertInto(const AVFrame* frame, uint8_t* const* planes, int64_t capacity);

  // drain for a caller that gives the room: room(capacity) returns the
  // planes for that many samples per channel, commit(count) takes what
  // one conversion wrote.
  template <class Room, class Commit>
  void drainInto(Room&& room, Commit&& commit) {
    if (!context) return;
    while (true) {
      const int64_t pending = pendingOutput(context.get(), inputRate, outputRate);
      if (!isConvertibleCapacity(pending, outputRate)) return;
      uint8_t* const* planes = room(pending);
      const int got = swr_convert(context.get(), const_cast<uint8_t**>(planes), static_cast<int>(pending), nullptr, 0);
      throwIfOutOfMemory(got);
      if (got <= 0) return;
      commit(got);
      if (got < pending) return;
    }
  }

 private:
  bool follows(const AVFrame* frame) const;
  void rebuildFor(const AVFrame* frame);
  void build(bool withReason);

  SwrContextPtr context;  // null when FFmpeg cannot convert the current input
  AVChannelLayout inputLayout{};
  AVSampleFormat inputFormat;
  int inputRate;
  AVSampleFormat outputFormat;
  int outputRate;
  int outputChannels;
  int rebuilds = 0;
};

}  // namespace amberlode
