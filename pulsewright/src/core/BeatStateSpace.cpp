/*
 * Lays out the states of a beat-period model and the moves between them. The constructor chooses
 * the intervals and numbers their states in one consecutive run, interval after interval. The
 * transition model relies on that numbering: inside an interval a state is reached from the one
 * numbered just before it, and only the jumps from last to first states carry tempo-change
 * probabilities.
 */
#include "BeatStateSpace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Rounding can merge neighbouring values, so the number of points k grows until enough different
// intervals remain. For 2 to 8 with 6 wanted, k = 6 gives 2, 3, 5, 6, 8 and k = 7 gives 2, 3, 4,
// 5, 6, 8. The caller must ask for at least 2, as k - 1 is a divisor, and for fewer than the whole
// numbers in the range, or the loop might not end.
std::vector<int> log_spaced_intervals(double min_interval, double max_interval, int num_intervals) {
  for (int k = num_intervals;; ++k) {
    std::vector<int> intervals;
    for (int i = 0; i < k; ++i) {
      const double share = static_cast<double>(i) / (k - 1);
      const double value = std::pow(2.0, (1.0 - share) * std::log2(min_interval) + share * std::log2(max_interval));
      const int rounded = static_cast<int>(std::round(value));
      if (std::find(intervals.begin(), intervals.end(), rounded) == intervals.end()) intervals.push_back(rounded);
    }
    if (intervals.size() >= static_cast<std::size_t>(num_intervals)) return intervals;
  }
}

}  // namespace

BeatStateSpace::BeatStateSpace(double min_interval, double max_interval, int num_intervals) {
  const double lo = std::round(min_interval);
  const double hi = std::round(max_interval);
  // The negated comparisons also reject NaN, which a plain lo < 1.0 would let through.
  if (!(lo >= 1.0)) throw std::invalid_argument("min_interval must be at least 1 frame");
  if (!(lo <= hi)) throw std::invalid_argument("min_interval must not exceed max_interval");
  const double linear_count = hi - lo + 1.0;
  if (num_intervals > 0 && num_intervals < linear_count) {
    if (num_intervals < 2) throw std::invalid_argument("num_intervals must be at least 2 for logarithmic spacing");
    intervals = log_spaced_intervals(min_interval, max_interval, num_intervals);
  } else {
    for (int interval = static_cast<int>(lo); interval <= static_cast<int>(hi); ++interval) {
      intervals.push_back(interval);
    }
  }

  // Intervals 3 and 4 give first states 0 and 3, last states 2 and 6, and 7 states in all.
  // Positions start at 0 in each interval and stay below 1.
  int next_first = 0;
  for (int interval : intervals) {
    first_states.push_back(next_first);
    next_first += interval;
    last_states.push_back(next_first - 1);
    for (int i = 0; i < interval; ++i) {
      state_positions.push_back(static_cast<double>(i) / interval);
      state_intervals.push_back(interval);
    }
  }
  num_states = next_first;
}

std::vector<std::vector<double>> exponential_transition(const std::vector<int>& from_intervals,
                                                        const std::vector<int>& to_intervals, double transition_lambda,
                                                        double threshold, bool norm) {
  std::vector<std::vector<double>> matrix(from_intervals.size(), std::vector<double>(to_intervals.size(), 0.0));
  // With lambda 0 the formula would rate every change equally at 1, so the case of no tempo change
  // is written out separately.
  if (transition_lambda == 0.0) {
    for (std::size_t i = 0; i < from_intervals.size() && i < to_intervals.size(); ++i) matrix[i][i] = 1.0;
    return matrix;
  }
  for (std::size_t i = 0; i < from_intervals.size(); ++i) {
    std::vector<double>& row = matrix[i];
    for (std::size_t j = 0; j < to_intervals.size(); ++j) {
      // The change is measured relative to the old interval: from 50 to 55 frames the ratio is
      // 1.1, and lambda 100 gives exp(-10), about 0.000045.
      const double ratio = static_cast<double>(to_intervals[j]) / static_cast<double>(from_intervals[i]);
      const double value = std::exp(-transition_lambda * std::fabs(ratio - 1.0));
      row[j] = value <= threshold ? 0.0 : value;
    }
    if (norm) {
      double sum = 0.0;
      for (double value : row) sum += value;
      // A row whose values were all dropped stays zero instead of being divided by 0.
      if (sum > 0.0) {
        for (double& value : row) value /= sum;
      }
    }
  }
  return matrix;
}

void add_tempo_changes(TransitionLists& lists, const std::vector<int>& last_states,
                       const std::vector<int>& first_states, const std::vector<int>& state_intervals,
                       double transition_lambda) {
  const auto intervals_of = [&](const std::vector<int>& states) {
    std::vector<int> intervals;
    for (int state : states) intervals.push_back(state_intervals[static_cast<std::size_t>(state)]);
    return intervals;
  };
  const auto changes = exponential_transition(intervals_of(last_states), intervals_of(first_states), transition_lambda,
                                              kTransitionThreshold, true);
  for (std::size_t r = 0; r < changes.size(); ++r) {
    for (std::size_t c = 0; c < changes[r].size(); ++c) {
      if (changes[r][c] > 0.0) {
        // The state reached comes first and the state left second, the same order as in the
        // constructor below.
        lists.add(static_cast<uint32_t>(first_states[c]), static_cast<uint32_t>(last_states[r]), changes[r][c]);
      }
    }
  }
}

// The base starts empty because the lists must be built from the state space first; assign then
// fills it.
BeatTransitionModel::BeatTransitionModel(const BeatStateSpace& state_space, double transition_lambda)
    : TransitionModel({}, {}, {}) {
  TransitionLists lists;
  std::vector<bool> is_first(static_cast<std::size_t>(state_space.num_states), false);
  for (int first : state_space.first_states) is_first[static_cast<std::size_t>(first)] = true;
  for (int i = 0; i < state_space.num_states; ++i) {
    // First states are skipped because the state numbered before them ends another interval, or
    // does not exist for state 0. Their only entries come from add_tempo_changes.
    if (!is_first[static_cast<std::size_t>(i)]) lists.add(static_cast<uint32_t>(i), static_cast<uint32_t>(i - 1), 1.0);
  }
  add_tempo_changes(lists, state_space.last_states, state_space.first_states, state_space.state_intervals,
                    transition_lambda);
  assign(lists);
}
