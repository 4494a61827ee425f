// The beat pipeline's mel front end on a 10-minute track: computed a slice at
// a time as the pipeline does (BM_Sliced), by one transform of the whole
// track (BM_Whole, the module's forward), and by torchaudio (run through
// Debian's /usr/bin/python3 in the same run, on the same signal shape and the
// same libtorch). All use the library's default thread count. Besides the
// mean, best_ms gives the fastest repetition, the figure least disturbed by
// other work on the machine; BM_Sliced also reports the largest difference
// of its mel values from the whole transform's, relative to each value.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/types.h>

#include "LogMelFeatures.h"
#include "MelFeatures.h"
#include "OnsetDetection.h"
#include "SlicedMel.h"

namespace {

constexpr int kSeconds = 600;
constexpr int kRepetitions = 7;

at::Tensor tenMinutes() {
  at::manual_seed(11);
  const int64_t samples = int64_t{kSeconds} * 44100;
  const at::Tensor t = at::arange(samples, at::kDouble) / 44100.0;
  return (0.5 * at::sin(2 * M_PI * 220.0 * t) + 0.1 * at::randn({samples}, at::kDouble)).to(at::kFloat);
}

std::shared_ptr<MelSpectrogramImpl> pipelineMel() {
  return std::make_shared<MelSpectrogramImpl>(44100, 2048, -1, 441, 30.0, 11000.0, 0, 128, 1.0, "frame_length", true,
                                              "reflect", "", "slaney", at::kFloat);
}

at::Tensor slicedMel(MelSpectrogramImpl& mel, const at::Tensor& signal) {
  at::Tensor out = at::empty({melFrameCount(mel, signal.size(0)), mel.n_mels}).t();
  melSpectrogramInto(mel, signal, out);
  return out;
}

void runFrontEnd(MelSpectrogramImpl& mel, const at::Tensor& signal, bool sliced, bool whole) {
  const at::Tensor spec = sliced ? slicedMel(mel, signal) : mel.forward(signal);
  if (whole) {
    LogMelSpectrogramImpl logMel(1000.0);
    OnsetDetectionImpl onset(1);
    benchmark::DoNotOptimize(logMel.compute_from_mel(spec).contiguous());
    benchmark::DoNotOptimize(onset.compute_from_mel(spec));
  }
  benchmark::DoNotOptimize(spec);
}

void timeFrontEnd(benchmark::State& state, bool sliced) {
  torch::NoGradGuard noGrad;
  const at::Tensor signal = tenMinutes();
  auto mel = pipelineMel();
  const bool whole = state.range(0) == 1;
  runFrontEnd(*mel, signal, sliced, whole);
  double best = INFINITY;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runFrontEnd(*mel, signal, sliced, whole);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  state.counters["best_ms"] = best * 1000.0;
  state.counters["audio_s"] = kSeconds;
  state.counters["threads"] = at::get_num_threads();
  if (sliced) {
    const at::Tensor reference = mel->forward(signal);
    const at::Tensor ours = slicedMel(*mel, signal);
    // Bins of exactly zero in both count as equal.
    const at::Tensor relative = (ours - reference).abs() / reference.abs().clamp_min(1e-30);
    state.counters["max_rel_diff"] = relative.max().item<double>();
  }
}

void BM_Sliced(benchmark::State& state) { timeFrontEnd(state, true); }
void BM_Whole(benchmark::State& state) { timeFrontEnd(state, false); }

void BM_Torchaudio(benchmark::State& state) {
  const std::string command = std::string(PULSEWRIGHT_PYTHON) + " " + FRONTEND_TORCHAUDIO_BENCH + " " +
                              (state.range(0) == 1 ? "frontend" : "mel") + " " + std::to_string(kRepetitions) + " " +
                              std::to_string(kSeconds);
  std::vector<double> times;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::string output;
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    if (pclose(pipe) == 0) {
      std::istringstream lines(output);
      for (double seconds; lines >> seconds;) times.push_back(seconds);
    }
  }
  if (times.size() != static_cast<size_t>(kRepetitions)) {
    state.SkipWithError("torchaudio run failed");
    return;
  }
  size_t next = 0;
  for (auto _ : state) state.SetIterationTime(times[next++]);
  state.counters["best_ms"] = *std::min_element(times.begin(), times.end()) * 1000.0;
  state.counters["audio_s"] = kSeconds;
}

}  // namespace

// Arg 0: mel spectrogram alone; arg 1: with log-mel and onset envelope.
BENCHMARK(BM_Sliced)->Arg(0)->Arg(1)->Iterations(kRepetitions)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Whole)->Arg(0)->Arg(1)->Iterations(kRepetitions)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Torchaudio)->Arg(0)->Arg(1)->Iterations(kRepetitions)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
