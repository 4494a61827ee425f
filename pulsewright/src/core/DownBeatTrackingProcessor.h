#pragma once
// The downbeat tracker: beats and their numbers in the bar in one step, from
// per-frame (beat, downbeat) activations. One bar model with tempo states per
// candidate bar length; the most probable model wins.
//
// `process` only reads the processor: it keeps nothing between calls.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "BarStateSpace.h"
#include "HiddenMarkovModel.h"
#include "ObservationModel.h"

class DownBeatTrackingObservationModel : public ObservationModel {
 public:
  // Pointer 0 outside every beat, 1 in the first 1 / observation_lambda of a
  // beat other than the bar's first, 2 in that of the bar's first beat.
  DownBeatTrackingObservationModel(const BarStateSpace& state_space, double observation_lambda);

  // Per value x: [ln(max(0, 1 - x) / (lambda - 1)), ln(x)].
  std::vector<std::vector<double>> log_densities(const std::vector<double>& observations) const override;
  // Per frame (a, b) = (beat, downbeat activation):
  // [ln(max(0, 1 - a - b) / (lambda - 1)), ln(a), ln(b)]. Every argument is
  // kept inside (0, 1] (see density_log); a missing element counts as NaN.
  std::vector<std::vector<double>> log_densities(const std::vector<std::vector<double>>& observations) const override;

  double observation_lambda;
};

class DownBeatTrackingProcessor {
 public:
  // Tempi in beats per minute, `fps` in frames per second; `num_tempi` 0
  // means every whole beat interval. A `threshold` of 0 or less turns
  // trimming off. Passes on the exceptions of the bar models.
  DownBeatTrackingProcessor(const std::vector<uint32_t>& beats_per_bar, double min_bpm, double max_bpm,
                            uint32_t num_tempi, double transition_lambda, double observation_lambda, double threshold,
                            bool correct, double fps);

  // Frames of (beat activation, downbeat activation). Returns (time in
  // seconds, number in the bar from 1) per beat; empty when no frame reaches
  // the threshold or no model can decode the frames.
  std::vector<std::pair<double, uint32_t>> process(const std::vector<std::vector<double>>& activations) const;

  std::vector<std::unique_ptr<HiddenMarkovModel>> hmms;
  std::vector<uint32_t> beats_per_bar;
  double threshold;
  bool correct;
  double fps;
};
