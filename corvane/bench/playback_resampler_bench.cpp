// The playback's real-time path alone: one device block taken from the FIFO
// and resampled from 44100 Hz, per device rate and block size, the FIFO kept
// between 4096 and 8191 frames as the host keeps it. Beside it, the
// framework's LagrangeInterpolator converting the same frames for the same
// stereo block (no FIFO, no filter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>

#include "PlaybackResampler.h"

namespace {

juce::AudioBuffer<float> sineBlock() {
  juce::AudioBuffer<float> block(2, 2048);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 2048; ++i) block.setSample(c, i, 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * i / 44100.0f));
  return block;
}

void processBlock(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  PlaybackResampler resampler;
  resampler.prepare(rate, frames);
  const juce::AudioBuffer<float> input = sineBlock();
  juce::AudioBuffer<float> output(2, frames);
  std::atomic<int> missed{0};
  for (auto _ : state) {
    if (resampler.getNumReady() < 4096) resampler.pushAudio(input);
    output.clear();
    resampler.process(output, missed);
    PlaybackResampler::removeInvalidAudioValues(output);
    benchmark::DoNotOptimize(output.getReadPointer(0));
  }
  state.counters["missed"] = missed.load();
  state.counters["x_realtime"] =
      benchmark::Counter(frames / rate, benchmark::Counter::kIsIterationInvariantRate);
}

void lagrangePeer(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  const double ratio = 44100.0 / rate;
  juce::LagrangeInterpolator interpolators[2];
  const juce::AudioBuffer<float> input = sineBlock();
  juce::AudioBuffer<float> output(2, frames);
  int position = 0;
  for (auto _ : state) {
    int used = 0;
    for (int c = 0; c < 2; ++c)
      used = interpolators[c].process(ratio, input.getReadPointer(c, position), output.getWritePointer(c), frames);
    position = (position + used) % 1024;
    benchmark::DoNotOptimize(output.getReadPointer(0));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(frames / rate, benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({48000, 128})->Args({48000, 512})->Args({44100, 128})->Args({96000, 256})->Args({32000, 128});
}

BENCHMARK(processBlock)->Apply(sizes);
BENCHMARK(lagrangePeer)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
