#pragma once
// The hidden-Markov-model beat tracker: beat activations (one value in 0..1
// per frame at a fixed frame rate) in, beat times in seconds out.
//
// A processor is built once per analysis and used by one thread at a time;
// `process` keeps nothing from one call to the next.
#include <memory>
#include <utility>
#include <vector>

#include "BeatStateSpace.h"
#include "HiddenMarkovModel.h"
#include "ObservationModel.h"

class BeatTrackingObservationModel : public ObservationModel {
 public:
  // Pointer 1 for the states in the beat range (position below
  // 1 / observation_lambda), 0 for all others.
  BeatTrackingObservationModel(const BeatStateSpace& state_space, double observation_lambda);

  // Per activation a: [ln((1 - a) / (lambda - 1)), ln(a)], each argument kept
  // inside (0, 1] (see event_log_densities).
  std::vector<std::vector<double>> log_densities(const std::vector<double>& observations) const override;
  // Not a form this model has: always an empty table.
  std::vector<std::vector<double>> log_densities(const std::vector<std::vector<double>>& observations) const override;

  double observation_lambda;
};

class BeatTrackingProcessor {
 public:
  // Tempi in beats per minute; `fps` in frames per second. `online` has no
  // effect: the whole sequence is always decoded at once.
  BeatTrackingProcessor(double min_bpm, double max_bpm, int num_tempi, double transition_lambda,
                        double observation_lambda, bool correct, double threshold, double fps, bool online);

  // Beat times in seconds, ascending, counted from the start of
  // `activations`. Empty when no activation reaches the threshold or no path
  // can be decoded. Never throws for any activation values.
  std::vector<double> process(const std::vector<double>& activations, bool reset);

  void reset();

  // The activations from the first to the last one at or above `threshold`
  // (NaN never qualifies), and the index of the first; empty and 0 when none.
  static std::pair<std::vector<double>, int> threshold_activations(const std::vector<double>& activations,
                                                                   double threshold);

  BeatStateSpace state_space;
  BeatTransitionModel transition_model;
  std::shared_ptr<BeatTrackingObservationModel> observation_model;
  HiddenMarkovModel hmm;
  bool correct;
  double threshold;
  double fps;
};
