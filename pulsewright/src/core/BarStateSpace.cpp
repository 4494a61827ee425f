/*
 * Lays copies of one beat's states end to end and joins them into a ring. The space is built
 * first, and its first and last states are the joints the transition model uses. That model starts
 * as an empty base, collects steps and tempo changes in one list, and hands the list to assign at
 * the end.
 */
#include "BarStateSpace.h"

#include <stdexcept>

BarStateSpace::BarStateSpace(uint32_t num_beats, double min_interval, double max_interval, uint32_t num_intervals)
    : num_beats(num_beats) {
  const BeatStateSpace beat(min_interval, max_interval, static_cast<int>(num_intervals));
  const uint32_t beat_states = static_cast<uint32_t>(beat.num_states);
  num_states = num_beats * beat_states;
  for (uint32_t b = 0; b < num_beats; ++b) {
    const int offset = static_cast<int>(b * beat_states);
    for (double position : beat.state_positions) state_positions.push_back(position + static_cast<double>(b));
    state_intervals.insert(state_intervals.end(), beat.state_intervals.begin(), beat.state_intervals.end());
    std::vector<int> firsts;
    for (int first : beat.first_states) firsts.push_back(first + offset);
    std::vector<int> lasts;
    for (int last : beat.last_states) lasts.push_back(last + offset);
    first_states.push_back(std::move(firsts));
    last_states.push_back(std::move(lasts));
  }
}

BarTransitionModel::BarTransitionModel(const BarStateSpace& state_space, const std::vector<double>& transition_lambda)
    : TransitionModel({}, {}, {}), state_space(state_space) {
  if (transition_lambda.size() != state_space.num_beats) {
    throw std::invalid_argument("transition_lambda size must match num_beats");
  }
  TransitionLists lists;
  std::vector<bool> is_first(state_space.num_states, false);
  for (const auto& firsts : state_space.first_states) {
    for (int first : firsts) is_first[static_cast<std::size_t>(first)] = true;
  }
  // First states are left out because s - 1 belongs to another interval or to the beat before;
  // tempo changes lead into them instead.
  for (uint32_t s = 1; s < state_space.num_states; ++s) {
    if (!is_first[s]) lists.add(s, s - 1, 1.0);
  }
  const uint32_t beats = state_space.num_beats;
  for (uint32_t b = 0; b < beats; ++b) {
    // Adding beats before the modulo makes beat 0 follow the last beat: with 4 beats, (0 + 4 - 1)
    // % 4 = 3.
    add_tempo_changes(lists, state_space.last_states[(b + beats - 1) % beats], state_space.first_states[b],
                      state_space.state_intervals, transition_lambda[b]);
  }
  assign(lists);
}
