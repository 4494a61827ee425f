#pragma once
// Several bar patterns (bar lengths) side by side in one model, for a bar
// tracker that weighs bar lengths against each other.
#include <cstdint>
#include <memory>
#include <vector>

#include "BarStateSpace.h"
#include "TransitionModel.h"

class MultiPatternStateSpace {
 public:
  // Pattern p holds the states from its offset (the sum of the states of the
  // patterns before it) on, in its own numbering.
  explicit MultiPatternStateSpace(const std::vector<BarStateSpace>& state_spaces);

  std::vector<BarStateSpace> state_spaces;
  uint32_t num_patterns;
  uint32_t num_states;
  std::vector<double> state_positions;  // position in its own bar, in beats
  std::vector<int> state_intervals;
  std::vector<uint32_t> state_patterns;  // pattern of each state
};

class MultiPatternTransitionModel : public TransitionModel {
 public:
  // Stacks the pattern models. With two or more patterns and
  // `transition_prob` > 0, a pattern's wrap from the end of its bar to its
  // start keeps 1 - transition_prob of its probability, and the rest is shared
  // equally among wraps into the starts of the other patterns. Throws
  // std::invalid_argument "Transition models cannot be empty.",
  // std::runtime_error "Cannot add transition between patterns with different
  // number of entering/exiting states.", and what make_sparse throws.
  MultiPatternTransitionModel(const std::vector<std::shared_ptr<BarTransitionModel>>& transition_models,
                              double transition_prob);

  // Compressed arrays back to (destinations, sources, probabilities) lists,
  // in stored order.
  static SparseArrays make_dense(const std::vector<uint32_t>& prev_states, const std::vector<uint32_t>& pointers,
                                 const std::vector<double>& probabilities);

  std::vector<std::shared_ptr<BarTransitionModel>> transition_models;
  double transition_prob;
};
