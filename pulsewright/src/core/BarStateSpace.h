#pragma once
// One bar as `num_beats` copies of a beat state space laid one after another,
// and its transition model: one step per frame inside a beat, tempo changes
// only at beat boundaries, and the last beat leading back to the first.
#include <cstdint>
#include <vector>

#include "BeatStateSpace.h"
#include "TransitionModel.h"

class BarStateSpace {
 public:
  // The interval arguments go unchanged to BeatStateSpace (and so can throw
  // what it throws). Beat b holds the states b * M to (b + 1) * M - 1, where M
  // is the number of states of one beat.
  BarStateSpace(uint32_t num_beats, double min_interval, double max_interval, uint32_t num_intervals);

  uint32_t num_beats;
  uint32_t num_states;
  std::vector<double> state_positions;         // beat index plus position within the beat, in [0, num_beats)
  std::vector<int> state_intervals;            // beat interval in frames of each state
  std::vector<std::vector<int>> first_states;  // per beat, the first state of each interval
  std::vector<std::vector<int>> last_states;   // per beat, the last state of each interval
};

class BarTransitionModel : public TransitionModel {
 public:
  // One tempo-change lambda per beat: the lambda of the beat being entered
  // (the wrap into beat 0 uses transition_lambda[0]). Throws
  // std::invalid_argument "transition_lambda size must match num_beats", and
  // what TransitionModel::make_sparse throws.
  BarTransitionModel(const BarStateSpace& state_space, const std::vector<double>& transition_lambda);

  BarStateSpace state_space;  // own copy, read by the downbeat tracker
};
