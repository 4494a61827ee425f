/*
 * Joins several bar models into one by numbering their states consecutively, each pattern shifted
 * by the states of those before it. The state space concatenates the per-state arrays; the
 * transition model stacks the compressed arrays, expands them into lists, moves part of each bar
 * wrap to the other patterns and passes the lists to assign. State numbers agree between the two
 * classes only if both are given the same patterns in the same order.
 */
#include "MultiPatternModel.h"

#include <stdexcept>

MultiPatternStateSpace::MultiPatternStateSpace(const std::vector<BarStateSpace>& state_spaces)
    : state_spaces(state_spaces), num_patterns(static_cast<uint32_t>(state_spaces.size())), num_states(0) {
  for (uint32_t p = 0; p < num_patterns; ++p) {
    const BarStateSpace& space = state_spaces[p];
    num_states += space.num_states;
    // Values are copied unshifted, so they stay relative to their own bar. With patterns of 3 and
    // 4 states, state 5 is state 2 of pattern 1.
    state_positions.insert(state_positions.end(), space.state_positions.begin(), space.state_positions.end());
    state_intervals.insert(state_intervals.end(), space.state_intervals.begin(), space.state_intervals.end());
    state_patterns.insert(state_patterns.end(), space.num_states, p);
  }
}

TransitionModel::SparseArrays MultiPatternTransitionModel::make_dense(const std::vector<uint32_t>& prev_states,
                                                                      const std::vector<uint32_t>& pointers,
                                                                      const std::vector<double>& probabilities) {
  SparseArrays lists;
  auto& [states, sources, values] = lists;
  // Writing s + 1 < size, not s < size - 1, keeps an empty pointer array from wrapping round to a
  // huge bound. Pointers {0, 2, 3} give the destinations 0, 0, 1.
  for (std::size_t s = 0; s + 1 < pointers.size(); ++s) {
    for (uint32_t k = pointers[s]; k < pointers[s + 1]; ++k) {
      states.push_back(static_cast<uint32_t>(s));
      sources.push_back(prev_states[k]);
      values.push_back(probabilities[k]);
    }
  }
  return lists;
}

MultiPatternTransitionModel::MultiPatternTransitionModel(
    const std::vector<std::shared_ptr<BarTransitionModel>>& transition_models, double transition_prob)
    : TransitionModel({}, {}, {}), transition_models(transition_models), transition_prob(transition_prob) {
  if (transition_models.empty()) throw std::invalid_argument("Transition models cannot be empty.");

  std::vector<uint32_t> stacked_prev;
  std::vector<uint32_t> stacked_pointers{0};
  std::vector<double> stacked_probabilities;
  std::vector<uint32_t> first_states;
  std::vector<uint32_t> last_states;
  uint32_t offset = 0;
  for (const auto& model : transition_models) {
    // Taken before this model's probabilities are appended, as its pointers must be shifted by the
    // transitions of earlier models only.
    const auto stacked_before = static_cast<uint32_t>(stacked_probabilities.size());
    for (uint32_t source : model->prev_states) stacked_prev.push_back(source + offset);
    // Starts at 1 because a model's leading 0 would repeat the previous model's end: {0, 2, 3} and
    // {0, 1, 4} stack to {0, 2, 3, 4, 7}.
    for (std::size_t i = 1; i < model->pointers.size(); ++i)
      stacked_pointers.push_back(model->pointers[i] + stacked_before);
    stacked_probabilities.insert(stacked_probabilities.end(), model->probabilities.begin(), model->probabilities.end());
    first_states.push_back(offset);
    last_states.push_back(offset + model->num_states() - 1);
    offset += model->num_states();
  }

  auto [states, sources, probabilities] = make_dense(stacked_prev, stacked_pointers, stacked_probabilities);
  TransitionLists lists{std::move(states), std::move(sources), std::move(probabilities)};

  const std::size_t patterns = transition_models.size();
  // Requiring two patterns also keeps the division by patterns - 1 below from being by zero.
  if (transition_prob > 0.0 && patterns >= 2) {
    // Only a transition from a pattern's highest-numbered state to its lowest counts as a wrap;
    // all others keep their probability.
    const auto wraps_of = [&](std::size_t p) {
      std::vector<std::size_t> positions;
      for (std::size_t k = 0; k < lists.states.size(); ++k) {
        if (lists.prev_states[k] == last_states[p] && lists.states[k] == first_states[p]) positions.push_back(k);
      }
      return positions;
    };
    // The wrap probabilities before any of them is scaled: each pattern's
    // end hands transition_prob of its wrap on, split equally among the other
    // patterns, so the outgoing probabilities of every last state still sum
    // to 1 for any number of patterns.
    const std::vector<double> unscaled = lists.probabilities;
    const double change_share = transition_prob / static_cast<double>(patterns - 1);
    TransitionLists added;
    for (std::size_t p = 0; p < patterns; ++p) {
      const std::vector<std::size_t> own = wraps_of(p);
      for (std::size_t k : own) lists.probabilities[k] *= 1.0 - transition_prob;
      // A pattern without a wrap gets through only if no pattern has one, since one that has
      // compares counts below and throws.
      if (own.empty()) continue;
      for (std::size_t q = 0; q < patterns; ++q) {
        if (q == p) continue;
        const std::vector<std::size_t> theirs = wraps_of(q);
        if (theirs.size() != own.size()) {
          throw std::runtime_error(
              "Cannot add transition between patterns with different number of entering/exiting states.");
        }
        for (std::size_t i = 0; i < own.size(); ++i) {
          // Here p is the pattern entered and q the one left, so the probability comes from q's
          // wrap. With three patterns, transition_prob 0.01 and a wrap of 0.8, q keeps 0.792 and
          // sends 0.8 * 0.005 = 0.004 to each of the two others, 0.8 in total.
          added.add(lists.states[own[i]], last_states[q], unscaled[theirs[i]] * change_share);
        }
      }
    }
    // Appended at the end, the new transitions leave the lists no longer ordered by destination
    // when assign receives them.
    lists.states.insert(lists.states.end(), added.states.begin(), added.states.end());
    lists.prev_states.insert(lists.prev_states.end(), added.prev_states.begin(), added.prev_states.end());
    lists.probabilities.insert(lists.probabilities.end(), added.probabilities.begin(), added.probabilities.end());
  }
  assign(lists);
}
