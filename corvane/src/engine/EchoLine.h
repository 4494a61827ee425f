#pragma once
// The two-channel delay memory of the lane's echo: the framework's
// dsp::DelayLine with linear interpolation, rule for rule (a ring of
// max(4, longest delay + 1) samples per channel whose read and write
// positions move down by one per sample; a read takes the sample `delay`
// places above the position, interpolated linearly with the next one), kept
// here so that a block that only records can be written into the ring in one
// pass instead of sample by sample.
//
// Threads: the owner's processing thread. Memory: allocated at construction.
#include <algorithm>
#include <cmath>
#include <vector>

class EchoLine {
 public:
  static constexpr int numChannels = 2;

  explicit EchoLine(int maximumDelaySamples)
      : size(std::max(4, maximumDelaySamples + 1)),
        ring(static_cast<size_t>(numChannels) * static_cast<size_t>(size), 0.0f) {}

  int getMaximumDelayInSamples() const noexcept { return size - 1; }

  // Clamped to 0 .. the maximum (a NaN reads as 0).
  void setDelay(float samples) noexcept {
    const float upper = static_cast<float>(getMaximumDelayInSamples());
    delay = samples > 0.0f ? std::min(samples, upper) : 0.0f;
    whole = static_cast<int>(std::floor(delay));
    fraction = delay - static_cast<float>(whole);
  }
  float getDelay() const noexcept { return delay; }

  // The delayed sample of `channel` at the current position.
  float read(int channel) const noexcept {
    const float* line = data(channel);
    int first = position + whole;
    int second = first + 1;
    if (second >= size) {
      first %= size;
      second %= size;
    }
    return line[first] + fraction * (line[second] - line[first]);
  }

  void write(int channel, float sample) noexcept { data(channel)[position] = sample; }

  // One sample on: both channels have been read and written.
  void advance() noexcept { position = position == 0 ? size - 1 : position - 1; }

  // n samples of each channel written as write-and-advance would write
  // them, with no reads.
  void record(const float* const* channels, int n) noexcept {
    for (int channel = 0; channel < numChannels; ++channel) {
      float* line = data(channel);
      const float* input = channels[channel];
      int at = position;
      int done = 0;
      while (done < n) {
        // Positions at, at - 1, ..., down to 0 take the next samples.
        const int run = std::min(n - done, at + 1);
        float* target = line + at;
        for (int i = 0; i < run; ++i) target[-i] = input[done + i];
        done += run;
        at = size - 1;
      }
    }
    position = static_cast<int>((static_cast<long long>(position) - n) % size);
    if (position < 0) position += size;
  }

  void reset() noexcept {
    std::fill(ring.begin(), ring.end(), 0.0f);
    position = 0;
  }

 private:
  float* data(int channel) noexcept { return ring.data() + static_cast<size_t>(channel) * static_cast<size_t>(size); }
  const float* data(int channel) const noexcept {
    return ring.data() + static_cast<size_t>(channel) * static_cast<size_t>(size);
  }

  int size;
  std::vector<float> ring;
  int position = 0;
  float delay = 0.0f;
  int whole = 0;
  float fraction = 0.0f;
};
