// Time and peak heap of the three trackers on 3, 10 and 60 minutes of
// activations at 100 frames per second, in the configurations the beat
// pipeline uses. Peak heap is counted by this program's own allocator hooks:
// the largest number of bytes live at once during one call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "BarTrackingProcessor.h"
#include "BeatTrackingProcessor.h"
#include "DownBeatTrackingProcessor.h"
#include "SyntheticActivations.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(std::size_t bytes) {
  const std::size_t now = live_bytes.fetch_add(bytes) + bytes;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size in front so that delete can count it.
void* operator new(std::size_t bytes) {
  auto* block = static_cast<std::size_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = bytes;
  note_allocation(bytes);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

constexpr double kFps = 100;

// A track whose tempo drifts around 124 BPM, with noisy smeared beats.
std::vector<double> track_beats(double minutes) { return pulsewright_test::beat_times(122, 126, minutes * 60, 0.21); }

void report_peak(benchmark::State& state, std::size_t before) {
  state.counters["peak_MB"] = static_cast<double>(peak_bytes.load() - before) / 1e6;
  state.counters["minutes"] = static_cast<double>(state.range(0));
}

void BM_BeatTracker(benchmark::State& state) {
  const double minutes = static_cast<double>(state.range(0));
  const auto activations =
      pulsewright_test::smeared_activations(track_beats(minutes), minutes * 60, kFps, 0.85, 0.12, 1);
  BeatTrackingProcessor tracker(55, 215, 0, 100, 16, true, 0.05, kFps, false);
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process(activations, true));
  report_peak(state, before);
}

void BM_DownBeatTracker(benchmark::State& state) {
  const double minutes = static_cast<double>(state.range(0));
  const auto times = track_beats(minutes);
  std::vector<double> downbeats, others;
  for (std::size_t i = 0; i < times.size(); ++i) (i % 4 == 0 ? downbeats : others).push_back(times[i]);
  const auto beat = pulsewright_test::smeared_activations(others, minutes * 60, kFps, 0.8, 0.08, 2);
  const auto down = pulsewright_test::smeared_activations(downbeats, minutes * 60, kFps, 0.8, 0.08, 3);
  std::vector<std::vector<double>> frames;
  for (std::size_t t = 0; t < beat.size(); ++t) frames.push_back({beat[t], down[t]});
  const DownBeatTrackingProcessor tracker({4}, 55, 215, 0, 100, 16, 0.05, true, kFps);
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process(frames));
  report_peak(state, before);
}

void BM_BarTracker(benchmark::State& state) {
  const double minutes = static_cast<double>(state.range(0));
  std::vector<std::pair<double, double>> beats;
  const auto times = track_beats(minutes);
  for (std::size_t i = 0; i < times.size(); ++i) beats.emplace_back(times[i], i % 4 == 1 ? 0.8 : 0.1);
  const BarTrackingProcessor tracker({4}, 4.0, 0.001);
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process(beats));
  report_peak(state, before);
}

}  // namespace

BENCHMARK(BM_BeatTracker)->Arg(3)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownBeatTracker)->Arg(3)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BarTracker)->Arg(3)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("process peak resident set: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
