/*
 * Turns per-frame beat and downbeat activations into two labelled beat lists, one for the beats as
 * tracked and one for the same track fitted to a regular grid. Tracking runs first, and its result
 * must pass a tempo check before the grid fit and bar labelling are tried. Both lists of times are
 * then paired with downbeat activations and labelled by one bar tracker. alignBeatPositions is a
 * separate, later step that the caller applies to the grid-fitted list, replacing its labels with
 * the best of four fixed phases. Nothing is kept between calls.
 */
#include "BeatTrackingStage.h"

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "BarTrackingProcessor.h"
#include "BeatProcessor.h"
#include "BeatTrackingProcessor.h"
#include "Logger.h"
#include "TorchRuntime.h"

namespace {
// Equals kSampleRate / kHopLength, 44100 / 441, so the three must change together or beat times
// and onset frames drift apart.
constexpr double kFrameRate = 100.0;
constexpr double kMinimumTempo = 40.0;
constexpr int kSampleRate = 44100;
constexpr int kHopLength = 441;
constexpr size_t kLoggedPairs = 5;

using Clock = std::chrono::steady_clock;

int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  // The division truncates: 1.9 ms is logged as 1.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000;
}

void logPair(size_t index, size_t count, const std::pair<double, double>& pair) {
  Logger::info("Bar activation aligned", index, "of", count, ":", pair.first, pair.second);
}
}  // namespace

std::vector<double> maximum_filter1d(const std::vector<double>& values, int size) {
  Logger::info("Applying maximum filter with size:", size);
  std::vector<double> result = values;
  if (size > 1) {
    // An even size widens to the next odd window: size 4 gives half 2, five values in all.
    const int64_t half = size / 2;
    const int64_t n = static_cast<int64_t>(values.size());
    // Neighbours are read from the input and not from the result, so a peak spreads by half a
    // window and no further: with size 3, {0.1, 0.9, 0.2, 0.3} becomes {0.9, 0.9, 0.9, 0.3}. A NaN
    // at the centre loses no comparison and stays NaN.
    for (int64_t i = 0; i < n; ++i) {
      double running = values[i];
      for (int64_t j = i - 1; j >= std::max<int64_t>(0, i - half); --j) {
        if (values[j] > running) running = values[j];
      }
      for (int64_t j = i + 1; j <= std::min(n - 1, i + half); ++j) {
        if (values[j] > running) running = values[j];
      }
      result[i] = running;
    }
  }
  Logger::info("Maximum filter completed on", values.size(), "samples");
  return result;
}

std::vector<std::pair<double, double>> prepare_bar_activations(const std::vector<double>& beatTimes,
                                                               const std::vector<double>& activations,
                                                               double frameRate) {
  Logger::info("Preparing bar activations for", beatTimes.size(), "beats");
  const std::vector<double> smoothed = maximum_filter1d(activations, 3);
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(beatTimes.size());
  for (double time : beatTimes) {
    // The nearest frame is taken here, so 1.237 s at 100 fps reads frame 124, while
    // alignBeatPositions truncates to 123. The range test is made on the double, before the cast,
    // which also turns away a NaN time.
    const double frame = std::round(time * frameRate);
    double value = 0.0;
    if (frame >= 0.0 && frame < static_cast<double>(smoothed.size())) {
      value = smoothed[static_cast<size_t>(frame)];
      if (std::isnan(value)) value = 0.0;
    }
    pairs.emplace_back(time, value);
  }
  Logger::info("Generated", pairs.size(), "bar activation pairs");
  return pairs;
}

std::vector<LabelledBeat> alignBeatPositions(const std::vector<LabelledBeat>& beats,
                                             const std::vector<double>& downbeatActivations, double frameRate) {
  const int64_t frames = static_cast<int64_t>(downbeatActivations.size());
  double bestScore = 0.0;
  int best = 0;
  // Phase p makes beat i a first beat when (i + p) % 4 is 0, so phase 3 puts the first downbeat on
  // beat 1.
  for (int phase = 0; phase < 4; ++phase) {
    double score = 0.0;
    for (size_t i = 0; i < beats.size(); ++i) {
      const double scaled = beats[i].first * frameRate;
      // Frames outside the int32 range cannot index the activations anyway.
      if (!(scaled > -1.0 && scaled < 2147483647.0)) continue;
      const int64_t frame = static_cast<int32_t>(scaled);
      if (frame < 0 || frame >= frames) continue;
      const double activation = downbeatActivations[static_cast<size_t>(frame)];
      // A first beat earns its activation and each other beat a third of the complement, so the
      // three others together weigh as much as one downbeat. Activations 0.1, 0.9, 0.1, 0.1 score
      // 0.9 + 3 * 0.3 = 1.8 in phase 3 but about 0.73 in phase 0.
      score += ((i + phase) % 4) + 1 == 1 ? activation : (1.0 - activation) / 3.0;
    }
    // Phase 0 is accepted whatever its score, and a tie keeps the earlier phase; with no beat
    // inside the activations the labels simply start at 1.
    if (phase == 0 || score > bestScore) {
      bestScore = score;
      best = phase;
    }
  }
  std::vector<LabelledBeat> aligned = beats;
  for (size_t i = 0; i < aligned.size(); ++i) aligned[i].second = static_cast<uint32_t>(((best + i) % 4) + 1);
  return aligned;
}

ProcessResult processBeatTimesWithBarTracking(const BeatDectorResult& detection, const at::Tensor& onsetEnvelope) {
  ProcessResult result;
  Logger::info("Processing beat times with bar tracking");
  BeatTrackingProcessor beatTracker(55.0, 215.0, 0, 100.0, 16.0, true, 0.05, kFrameRate, false);
  BarTrackingProcessor barTracker({4}, 4.0, 0.001);

  const auto t0 = Clock::now();
  const std::vector<double> tracked = beatTracker.process(detection.beat_activations, true);
  const auto t1 = Clock::now();
  Logger::info("Beat tracking completed in", millisecondsBetween(t0, t1), "ms");

  const std::vector<double> onset = tensor_to_vector(onsetEnvelope);
  // The map only views the vector; assigning it to a VectorXd makes the copy that the regulariser
  // is given.
  const Eigen::VectorXd onsetVector = Eigen::Map<const Eigen::VectorXd>(onset.data(), onset.size());
  const auto t2 = Clock::now();
  Logger::info("Converting tensor to Eigen completed in", millisecondsBetween(t1, t2), "ms");

  if (tracked.empty()) {
    Logger::info("Beat tracking failed, no beats detected");
    return result;
  }
  const double minutes = static_cast<double>(detection.beat_activations.size()) / kFrameRate / 60.0;
  // This is the mean rate over the whole track, silence included, not one taken from beat
  // intervals. For 3000 frames (half a minute), 19 beats give 38 BPM and are refused, while 20
  // give 40 and pass. A single beat counts as 0.
  const double tempo = tracked.size() >= 2 && minutes > 0.0 ? static_cast<double>(tracked.size()) / minutes : 0.0;
  if (tempo < kMinimumTempo) {
    Logger::info("Beat tracking detected too slow tempo: " + std::to_string(tempo) + " BPM (minimum: 40 BPM)");
    return result;
  }

  BeatProcessor regulariser(tracked, onsetVector, kSampleRate, kHopLength);
  const std::vector<BeatInfo> alignedBeats = regulariser.process();
  Logger::info("Processed beats with size:", alignedBeats.size());
  result.stableBPM = regulariser.isStableBPM();
  if (result.stableBPM) Logger::info("Stable BPM detected, processing beats with optimal interval");
  const auto t3 = Clock::now();
  Logger::info("Beat processing completed in", millisecondsBetween(t2, t3), "ms");

  std::vector<double> alignedTimes;
  alignedTimes.reserve(alignedBeats.size());
  for (const BeatInfo& beat : alignedBeats) alignedTimes.push_back(beat.time);

  // Both lists read the same downbeat activations, but at their own times, so a beat moved by the
  // grid fit may pick up a different value.
  const auto trackedPairs = prepare_bar_activations(tracked, detection.downbeat_activations, kFrameRate);
  const auto alignedPairs = prepare_bar_activations(alignedTimes, detection.downbeat_activations, kFrameRate);

  std::vector<LabelledBeat> labelledTracked = barTracker.process(trackedPairs);
  const size_t count = alignedPairs.size();
  Logger::info("Bar activations aligned:", count);
  for (size_t i = 0; i < std::min(kLoggedPairs, count); ++i) logPair(i, count, alignedPairs[i]);
  // Head and tail overlap for five to nine pairs: with seven, indices 2 to 4 are logged twice.
  if (count >= kLoggedPairs) {
    for (size_t i = count - kLoggedPairs; i < count; ++i) logPair(i, count, alignedPairs[i]);
  }

  std::vector<LabelledBeat> labelledAligned = barTracker.process(alignedPairs);
  Logger::info("Bars detected:", labelledTracked.size(), "Aligned bars detected:", labelledAligned.size());
  const auto t4 = Clock::now();
  Logger::info("Bar tracking completed in", millisecondsBetween(t3, t4), "ms");

  // beatTimes receives the grid-fitted times, not the tracked ones. The move has to come after
  // alignedPairs is built from them.
  result.beatTimes = std::move(alignedTimes);
  result.beats = std::move(labelledTracked);
  result.beats_aligned = std::move(labelledAligned);
  Logger::info("Bar tracking completed successfully");
  return result;
}
