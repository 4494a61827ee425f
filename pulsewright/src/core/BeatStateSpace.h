#pragma once
// The beat tracker's model of the time between two beats. Each beat interval
// N (in frames) contributes N states, one per frame of the beat period; a path
// moves one state per frame and, at the end of a beat, jumps to the first
// state of the same or (for a tempo change) another interval.
#include <vector>

#include "TransitionModel.h"

class BeatStateSpace {
 public:
  // Intervals in frames, rounded to whole frames (halves away from zero).
  // `num_intervals` <= 0 means every whole interval from min to max; a
  // smaller positive count spaces them logarithmically. Throws
  // std::invalid_argument when the rounded minimum is below 1 or above the
  // rounded maximum, or when a logarithmic spacing of 1 interval is asked for.
  BeatStateSpace(double min_interval, double max_interval, int num_intervals);

  std::vector<int> intervals;           // ascending, all different
  int num_states = 0;                   // sum of `intervals`
  std::vector<int> first_states;        // first state of each interval
  std::vector<int> last_states;         // last state of each interval
  std::vector<double> state_positions;  // i / N for state i of interval N
  std::vector<int> state_intervals;     // interval of each state
};

// Tempo-change probabilities: element [i][j] is exp(-lambda * |to[j] / from[i] - 1|),
// set to 0 at or below `threshold`, rows normalised when `norm` is set and their
// sum is positive. A lambda of exactly 0 gives the identity.
std::vector<std::vector<double>> exponential_transition(const std::vector<int>& from_intervals,
                                                        const std::vector<int>& to_intervals, double transition_lambda,
                                                        double threshold, bool norm);

// The spacing of doubles at 1 (2^-52), below which a tempo change is dropped.
constexpr double kTransitionThreshold = 2.220446049250313e-16;

// Adds the tempo changes at a beat boundary: from each of `last_states` to
// each of `first_states`, with the normalised exponential_transition of their
// intervals (thresholded at kTransitionThreshold) where it is above 0.
void add_tempo_changes(TransitionLists& lists, const std::vector<int>& last_states,
                       const std::vector<int>& first_states, const std::vector<int>& state_intervals,
                       double transition_lambda);

class BeatTransitionModel : public TransitionModel {
 public:
  // Can throw what TransitionModel::make_sparse throws; a valid state space
  // never makes it throw.
  BeatTransitionModel(const BeatStateSpace& state_space, double transition_lambda);
};
