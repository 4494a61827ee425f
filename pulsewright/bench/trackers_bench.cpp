// Time and peak heap of the three trackers on 3, 10 and 60 minutes of
// activations at 100 frames per second, in the configurations the beat
// pipeline uses. Peak heap is counted by this program's own allocator hooks:
// the largest number of bytes live at once during one call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
// Out of line, so that GCC does not inline it into every vector's
// destructor and then judge the size prefix as a bounds error.
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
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

// The floor under the beat tracker's Viterbi step: per frame, every state's
// score read once and written once (the shifted add that moves each beat on
// by one frame, four doubles per operation) and every interval change read
// once with its log probability and reduced to its destination's best, one
// back pointer per interval. The same model and frame count as
// BM_BeatTracker; nothing a decode that gives the same path could skip.
using Quad = double __attribute__((vector_size(32)));

[[gnu::target("avx2")]] double floorPass(const std::vector<uint32_t>& branchStarts, std::size_t states,
                                        std::size_t frames) {
  const std::size_t candidates = branchStarts.back();
  std::vector<double> previous(states + 8, -1.0), current(states + 8, -1.0);
  const std::vector<double> logP(candidates + 4, -0.5), gathered(candidates + 4, -2.0);
  std::vector<unsigned char> back(frames * (branchStarts.size() - 1));
  for (std::size_t t = 0; t < frames; ++t) {
    const double d = -0.01 * static_cast<double>(t & 7);
    const Quad dd = {d, d, d, d};
    for (std::size_t i = 0; i < states; i += 4) {
      Quad a;
      std::memcpy(&a, previous.data() + i, sizeof a);
      a += dd;
      std::memcpy(current.data() + i + 1, &a, sizeof a);
    }
    for (std::size_t b = 0; b + 1 < branchStarts.size(); ++b) {
      // Two running maxima, so that the reduction is not one long chain.
      Quad best = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
      Quad other = best;
      std::size_t k = branchStarts[b];
      for (; k + 8 <= branchStarts[b + 1]; k += 8) {
        Quad x, y, u, v;
        std::memcpy(&x, gathered.data() + k, sizeof x);
        std::memcpy(&y, logP.data() + k, sizeof y);
        std::memcpy(&u, gathered.data() + k + 4, sizeof u);
        std::memcpy(&v, logP.data() + k + 4, sizeof v);
        x += y;
        u += v;
        best = x > best ? x : best;
        other = u > other ? u : other;
      }
      if (k < branchStarts[b + 1]) {
        Quad x, y;
        std::memcpy(&x, gathered.data() + k, sizeof x);
        std::memcpy(&y, logP.data() + k, sizeof y);
        x += y;
        best = x > best ? x : best;
      }
      best = other > best ? other : best;
      current[b * 64] = best[0] > best[1] ? best[0] : best[1];
      back[t * (branchStarts.size() - 1) + b] = static_cast<unsigned char>(b);
    }
    previous.swap(current);
  }
  return previous[1] + back[frames / 2];
}

void BM_ViterbiFloor(benchmark::State& state) {
  const double minutes = static_cast<double>(state.range(0));
  const BeatTrackingProcessor tracker(55, 215, 0, 100, 16, true, 0.05, kFps, false);
  const TransitionModel& model = *tracker.hmm.transition_model;
  std::vector<uint32_t> branchStarts{0};
  for (uint32_t s = 0; s < model.num_states(); ++s) {
    const uint32_t degree = model.pointers[s + 1] - model.pointers[s];
    if (degree > 1) branchStarts.push_back(branchStarts.back() + (degree + 3) / 4 * 4);
  }
  const auto frames = static_cast<std::size_t>(minutes * 60 * kFps);
  for (auto _ : state) benchmark::DoNotOptimize(floorPass(branchStarts, model.num_states(), frames));
  state.counters["minutes"] = minutes;
}

}  // namespace

BENCHMARK(BM_ViterbiFloor)->Arg(10)->Unit(benchmark::kMillisecond);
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
