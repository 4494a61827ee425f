#pragma once
// The hidden-Markov-model bar tracker: known beats with their bar activation
// in, each beat's number in its bar (1 for the downbeat) out. Every pattern
// has one state per beat, so the model moves one beat per input pair.
//
// `process` only reads the processor: it keeps nothing between calls.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "HiddenMarkovModel.h"
#include "MultiPatternModel.h"
#include "ObservationModel.h"

class BarTrackingObservationModel : public ObservationModel {
 public:
  // Pointer 1 for the states in the first 1 / observation_weight of a bar,
  // 0 for all others.
  BarTrackingObservationModel(const MultiPatternStateSpace& state_space, double observation_weight);

  // Per activation x: [ln((1 - x) / (weight - 1)), ln(x)], each argument kept
  // inside (0, 1] (see event_log_densities).
  std::vector<std::vector<double>> log_densities(const std::vector<double>& observations) const override;
  // Not a form this model has: always an empty table.
  std::vector<std::vector<double>> log_densities(const std::vector<std::vector<double>>& observations) const override;

  double observation_weight;
};

class BarTrackingProcessor {
 public:
  // One pattern per bar length (in beats). Passes on the exceptions of the
  // models it builds, among them "Transition models cannot be empty." for no
  // bar lengths.
  BarTrackingProcessor(const std::vector<uint32_t>& beats_per_bar, double observation_weight, double transition_prob);

  // Input: (value carried through, typically the beat time; bar activation)
  // per beat. Output: (carried value, number in the bar) per beat, and one
  // more entry with the last carried value and the number of the beat that
  // would follow. Empty for an empty input or when nothing can be decoded.
  std::vector<std::pair<double, uint32_t>> process(const std::vector<std::pair<double, double>>& beats) const;

  // Declared so that `hmm` goes before the transition model it points to.
  std::unique_ptr<MultiPatternStateSpace> state_space;
  std::unique_ptr<MultiPatternTransitionModel> transition_model;
  std::shared_ptr<BarTrackingObservationModel> observation_model;
  std::unique_ptr<HiddenMarkovModel> hmm;
  std::vector<uint32_t> beats_per_bar;
};
