// The multi-effect module's per-block cost on stereo blocks of 2048 samples
// at 44100 Hz, with the stand-in bundle (whose own processing is a delay and
// a gain, so the figures are the host side's): one instance switched on, one
// switched off (dry path only), four in series, and the block of switching on
// with its fades. Beside them, the peer: the dry path alone, the sample delay
// every instance runs. Each benchmark counts the heap allocations made per
// block ("allocs_per_block", every operator new of the process while the
// block runs), and the last one shows what building the nine parameter
// queues afresh every block would cost, as the instances no longer do.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "AudioPlayheadDelay.h"
#include "MultiEffectModule.h"
#include "SampleDelay.h"
#include "VST3Helpers.h"

namespace {

std::atomic<long long> allocations{0};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

constexpr int blockSize = 2048;
constexpr int latency = 0;

juce::File bundle() {
  return juce::File(MIXLOOM_TEST_MULTIEFFECT_DIR).getChildFile("MixloomTestMultiEffect.vst3");
}

// The stand-in bundle writes nothing down while it is timed.
void quietBundle() {
  void* handle = dlopen(bundle()
                            .getChildFile("Contents/x86_64-linux/MixloomTestMultiEffect.so")
                            .getFullPathName()
                            .toRawUTF8(),
                        RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return;
  if (auto set = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle, "mixloomMultiEffectSet")))
    set("quiet", "1");
  dlclose(handle);
}

juce::AudioBuffer<float> noise() {
  juce::AudioBuffer<float> block(2, blockSize);
  juce::Random random(7);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < blockSize; ++i) block.setSample(c, i, random.nextFloat() - 0.5f);
  return block;
}

void reportPerBlock(benchmark::State& state, long long allocated) {
  state.counters["allocs_per_block"] =
      benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(state.iterations()));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSize / 44100.0,
                                                    benchmark::Counter::kIsRate);
}

// Processes blocks through `instances` instances, switched on (or off), in
// steady state; with `switching`, every block switches the first one on
// again after a reset, so each pays for the fades.
void runModule(benchmark::State& state, int instanceCount, bool on, bool switching) {
  MultiEffectModule module;
  if (!module.open(bundle())) {
    state.SkipWithError("the stand-in bundle does not open");
    return;
  }
  quietBundle();
  std::vector<MultiEffectModule::Instance*> instances;
  for (int i = 0; i < instanceCount; ++i) {
    MultiEffectModule::Instance* instance = module.createInstance();
    if (instance == nullptr) {
      state.SkipWithError("no instance");
      return;
    }
    module.setParameter(instance, 8, on ? 1.0f : 0.0f);
    instances.push_back(instance);
  }
  const juce::AudioBuffer<float> source = noise();
  juce::AudioBuffer<float> block(2, blockSize);
  AudioPlayheadDelay playheads;
  AudioPlayhead playhead;
  playhead.position.setBpm(124.0);
  juce::int64 position = 0;
  // Settle: the first blocks set processing and fill the playhead history.
  for (int i = 0; i < 300; ++i) {
    block.makeCopyOf(source, true);
    playhead.position.setTimeInSamples(position += blockSize);
    playheads.addPlayhead(playhead);
    module.process(block, playheads);
  }
  long long allocated = 0;
  for (auto _ : state) {
    if (switching) {
      state.PauseTiming();
      module.resetProcessing();
      state.ResumeTiming();
    }
    block.makeCopyOf(source, true);
    playhead.position.setTimeInSamples(position += blockSize);
    playheads.addPlayhead(playhead);
    const long long before = allocations.load();
    module.process(block, playheads);
    allocated += allocations.load() - before;
    benchmark::DoNotOptimize(block.getReadPointer(0));
  }
  reportPerBlock(state, allocated);
}

void BM_OneInstanceOn(benchmark::State& state) { runModule(state, 1, true, false); }
void BM_OneInstanceOff(benchmark::State& state) { runModule(state, 1, false, false); }
void BM_FourInstancesOn(benchmark::State& state) { runModule(state, 4, true, false); }
void BM_SwitchingOnBlock(benchmark::State& state) { runModule(state, 1, true, true); }

// The peer: the dry path's sample delay alone, as every instance runs it.
void BM_PeerDryPathDelay(benchmark::State& state) {
  SampleDelay delay;
  delay.setMaxDelay(latency);
  delay.setDelay(latency);
  const juce::AudioBuffer<float> source = noise();
  juce::AudioBuffer<float> block(2, blockSize);
  long long allocated = 0;
  for (auto _ : state) {
    block.makeCopyOf(source, true);
    const long long before = allocations.load();
    delay.process(block);
    allocated += allocations.load() - before;
    benchmark::DoNotOptimize(block.getReadPointer(0));
  }
  reportPerBlock(state, allocated);
}

// What one block's parameter changes cost when built afresh: a new changes
// object with nine new queues, released after the block.
void BM_FreshParameterQueuesPerBlock(benchmark::State& state) {
  constexpr Steinberg::Vst::ParamID ids[] = {427, 62, 63, 64, 65, 66, 67, 68, 69};
  long long allocated = 0;
  for (auto _ : state) {
    const long long before = allocations.load();
    auto* changes = new VST3Helpers::ParameterChanges();
    for (Steinberg::Vst::ParamID id : ids) {
      Steinberg::int32 index = 0;
      Steinberg::int32 point = 0;
      changes->addParameterData(id, index)->addPoint(0, 0.5, point);
    }
    benchmark::DoNotOptimize(changes->getParameterCount());
    changes->release();
    allocated += allocations.load() - before;
  }
  reportPerBlock(state, allocated);
}

}  // namespace

BENCHMARK(BM_OneInstanceOn);
BENCHMARK(BM_OneInstanceOff);
BENCHMARK(BM_FourInstancesOn);
BENCHMARK(BM_SwitchingOnBlock);
BENCHMARK(BM_PeerDryPathDelay);
BENCHMARK(BM_FreshParameterQueuesPerBlock);

BENCHMARK_MAIN();
