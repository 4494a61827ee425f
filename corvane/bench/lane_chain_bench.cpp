// One lane's built-in chain (two track compressors, echo-out delay, effect
// block with its reverb, look-ahead limiter; no plug-ins) on stereo blocks of
// 2048 samples at 44100 Hz, for a steady sine, white noise and a ramp whose
// level rises at every sample from 0 to +20 dBFS over the replayed 3 s (the
// limiter's worst case: every sample deepens the reduction, so the backward
// fade runs its whole look-ahead each time), and with every effect off also
// for silence (an empty lane). The "x_realtime" counter is
// seconds of audio per second of processing: a block is 46.4 ms of audio.
// Beside it, the framework's own dsp::Compressor followed by dsp::Limiter on
// the same blocks, and the chain's stages alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "BuiltInChain.h"
#include "FrameworkCompressorAndLimiter.h"

namespace {

constexpr int blockSize = 2048;
constexpr int cycleBlocks = 64;  // about 3 s of audio, replayed
constexpr double sampleRate = 44100.0;

enum Workload { steadySine, whiteNoise, risingLevel, silence };

// The workload's audio, cycleBlocks blocks of it.
std::vector<juce::AudioBuffer<float>> makeSignal(Workload workload) {
  std::vector<juce::AudioBuffer<float>> blocks;
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> uniform(-0.7f, 0.7f);
  for (int b = 0; b < cycleBlocks; ++b) {
    juce::AudioBuffer<float> block(2, blockSize);
    for (int i = 0; i < blockSize; ++i) {
      const double n = static_cast<double>(b * blockSize + i);
      for (int c = 0; c < 2; ++c) {
        const double tone = std::sin(2.0 * M_PI * (c == 0 ? 997.0 : 1499.0) * n / sampleRate);
        float sample = 0.0f;
        switch (workload) {
          case steadySine: sample = static_cast<float>(0.5 * tone); break;
          case whiteNoise: sample = uniform(generator); break;
          case risingLevel:
            sample = static_cast<float>(std::pow(10.0, 20.0 * n / (cycleBlocks * blockSize) / 20.0));
            break;
          case silence: break;
        }
        block.setSample(c, i, sample);
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Runs `process` on copies of the workload's blocks, cycling through them.
template <typename Process>
void runBlocks(benchmark::State& state, Process&& process) {
  const auto signal = makeSignal(static_cast<Workload>(state.range(0)));
  juce::AudioBuffer<float> block(2, blockSize);
  size_t next = 0;
  for (auto _ : state) {
    const auto& source = signal[next];
    next = (next + 1) % signal.size();
    for (int c = 0; c < 2; ++c) block.copyFrom(c, 0, source, c, 0, blockSize);
    process(block);
    benchmark::DoNotOptimize(block.getReadPointer(0));
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSize / sampleRate,
                                                    benchmark::Counter::kIsRate);
}

void configureLane(BuiltInChain& chain) {
  chain.setParameter("track_compressor_amount", 0.5f);
  chain.setParameter(IDs::effect_block_enabled, 1);
  chain.setParameter(IDs::effect_block_dry_wet, 0.3f);
  chain.setParameter(IDs::production_effects_limiter_enabled, 1);
  chain.setParameter(IDs::production_effects_limiter_gain, 6);
}

void BM_LaneChain(benchmark::State& state) {
  BuiltInChain chain;
  configureLane(chain);
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { chain.process(block); });
}

// Every effect at its default, that is off: the lane as it runs before the
// host switches anything on, and an empty lane fed silence.
void BM_LaneChainAllOff(benchmark::State& state) {
  BuiltInChain chain;
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { chain.process(block); });
}

void BM_TrackCompressors(benchmark::State& state) {
  BuiltInChain chain;
  configureLane(chain);
  runBlocks(state, [&](juce::AudioBuffer<float>& block) {
    setTrackCompressorAmount(chain.trackCompressor1, chain.trackCompressor2, 0.5f);
    Compressor::processBoth(chain.trackCompressor1, chain.trackCompressor2, block);
  });
}

void BM_TransitionDelay(benchmark::State& state) {
  BuiltInChain chain;
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { chain.transitionEffects.process(block); });
}

void BM_EffectBlockReverb(benchmark::State& state) {
  BuiltInChain chain;
  configureLane(chain);
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { chain.effectBlock.process(block); });
}

void BM_LookAheadLimiter(benchmark::State& state) {
  BuiltInChain chain;
  configureLane(chain);
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { chain.productionEffects.process(block); });
}

void BM_FrameworkCompressorAndLimiter(benchmark::State& state) {
  FrameworkCompressorAndLimiter pair;
  runBlocks(state, [&](juce::AudioBuffer<float>& block) { pair.process(block); });
}

void workloads(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("signal")->Arg(steadySine)->Arg(whiteNoise)->Arg(risingLevel)->Unit(benchmark::kMicrosecond);
}

void workloadsWithSilence(benchmark::internal::Benchmark* benchmark) {
  workloads(benchmark);
  benchmark->Arg(silence);
}

}  // namespace

BENCHMARK(BM_LaneChain)->Apply(workloads);
BENCHMARK(BM_LaneChainAllOff)->Apply(workloadsWithSilence);
BENCHMARK(BM_FrameworkCompressorAndLimiter)->Apply(workloads);
BENCHMARK(BM_TrackCompressors)->Apply(workloads);
BENCHMARK(BM_TransitionDelay)->Apply(workloads);
BENCHMARK(BM_EffectBlockReverb)->Apply(workloads);
BENCHMARK(BM_LookAheadLimiter)->Apply(workloads);

BENCHMARK_MAIN();
