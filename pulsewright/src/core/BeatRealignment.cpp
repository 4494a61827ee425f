/*
 * Builds two beat grids from groups of beats. realign_beats first gets one tempo per group, then
 * walks the groups in time order, inserting bridge times before each later group and the group's
 * own beats after them. Both grids collect in ordered sets, so insertion order does not matter and
 * equal times merge; the extended grid also takes the leads toward the start and the end. A tempo
 * of NaN means "not settled" and steers each step to its fallback. The linear fit stands apart and
 * is not used by the grid building.
 */
#include "BeatRealignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "BeatGridMath.h"

namespace Mixloom {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails the first comparison, so an unsettled tempo is refused here along with zero, negative
// and infinite steps.
bool usable_step(double step) { return step > 0.0 && std::isfinite(step); }

// 60 over the mean of the intervals of records [first, last).
double tempo_of(const std::vector<BeatInfo2>& group, std::size_t first, std::size_t last) {
  // One record has no interval to average. Otherwise n records give n - 1 intervals: times 0, 0.5
  // and 1.0 sum to 1.0 over 2 intervals, which is 120 BPM.
  if (last - first < 2) return kNaN;
  double sum = 0.0;
  for (std::size_t k = first + 1; k < last; ++k) sum += group[k].time - group[k - 1].time;
  return 60.0 / (sum / static_cast<double>(last - first - 1));
}

// Distance from t to the nearest value of the ascending list `sorted`.
double distance_to_nearest(const std::vector<double>& sorted, double t) {
  // The nearest value is either the first one not below t or its predecessor, so two comparisons
  // suffice. An empty list gives infinity.
  const auto above = std::lower_bound(sorted.begin(), sorted.end(), t);
  double best = std::numeric_limits<double>::infinity();
  if (above != sorted.end()) best = std::abs(*above - t);
  if (above != sorted.begin()) best = std::min(best, std::abs(*(above - 1) - t));
  return best;
}

Eigen::VectorXd to_vector(const std::set<double>& values) {
  Eigen::VectorXd result(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double v : values) result[i++] = v;
  return result;
}

}  // namespace

double BeatRealignment::calculate_best_linear_fit(const std::vector<double>& times, double bpm, bool from_end) const {
  if (times.empty()) return bpm;
  const double last = *std::max_element(times.begin(), times.end());
  if (last <= 0.0) return bpm;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double best_error = std::numeric_limits<double>::infinity();
  double best = bpm;
  for (double offset = -1.0; offset <= 1.0; offset += 0.01) {
    const double candidate = bpm + offset;
    const double interval = 60.0 / candidate;
    if (!usable_step(interval)) continue;
    double sum = 0.0;
    std::size_t count = 0;
    if (from_end) {
      // The test g - interval != g ends the loop when the interval is too small to change g, which
      // would otherwise never finish. As last is above 0, at least one point is laid and count
      // cannot be 0 below.
      for (double g = last; g > 0.0 && (count == 0 || g - interval != g); g -= interval, ++count)
        sum += distance_to_nearest(sorted, g);
    } else {
      for (double g = 0.0; g < last && (count == 0 || g + interval != g); g += interval, ++count)
        sum += distance_to_nearest(sorted, g);
    }
    // The mean is compared, not the sum, because a faster candidate lays more points. On a tie the
    // slower candidate, tried first, stays.
    const double error = sum / static_cast<double>(count);
    if (error < best_error) {
      best_error = error;
      best = candidate;
    }
  }
  return best;
}

std::vector<double> BeatRealignment::fill_beat_gap(double start, double end, double bpm) const {
  return pulsewright_detail::fillGap(start, end, bpm, true);
}

Eigen::VectorXd BeatRealignment::calculate_group_bpms(const std::vector<std::vector<BeatInfo2>>& groups) const {
  const std::size_t g = groups.size();
  Eigen::VectorXd tempi(static_cast<Eigen::Index>(g));
  for (std::size_t j = 0; j < g; ++j) {
    const std::vector<BeatInfo2>& group = groups[j];
    double tempo;
    // A single group takes this branch, so its first eight records also set the tempo of the tail
    // lead.
    if (j == 0) {
      tempo = tempo_of(group, 0, std::min<std::size_t>(group.size(), 8));
    } else if (j == g - 1) {
      tempo = tempo_of(group, group.size() - std::min<std::size_t>(group.size(), 8), group.size());
    } else {
      const double own = tempo_of(group, 0, group.size());
      const double next = tempo_of(groups[j + 1], 0, groups[j + 1].size());
      // Tempi of 120 and 121 give 120.5, while 120 and 123 give NaN. A NaN on either side fails
      // the comparison and stays NaN.
      tempo = std::abs(own - next) < 2.0 ? (own + next) * 0.5 : kNaN;
    }
    tempi[static_cast<Eigen::Index>(j)] = tempo;
  }
  return tempi;
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> BeatRealignment::realign_beats(
    const std::vector<BeatInfo2>& beats, const std::vector<std::vector<BeatInfo2>>& groups) const {
  if (groups.empty()) {
    Eigen::VectorXd times(static_cast<Eigen::Index>(beats.size()));
    for (std::size_t k = 0; k < beats.size(); ++k) times[static_cast<Eigen::Index>(k)] = beats[k].time;
    return {times, times};
  }
  std::vector<double> strong;
  for (const BeatInfo2& beat : beats)
    if (beat.is_strong) strong.push_back(beat.time);
  const Eigen::VectorXd tempo = calculate_group_bpms(groups);
  std::set<double> extended;
  std::set<double> core;
  auto add_both = [&](double t) {
    extended.insert(t);
    core.insert(t);
  };

  // Every group must hold at least one beat, since front() and back() are taken without a check.
  const double first = groups.front().front().time;
  if (first > 0.0) {
    const double step = 60.0 / tempo[0];
    extended.insert(first);
    if (usable_step(step))
      for (double t = first - step; t > 0.0 && t - step != t; t -= step) extended.insert(t);
  }

  for (std::size_t j = 0; j < groups.size(); ++j) {
    if (j > 0) {
      const double prev_end = groups[j - 1].back().time;
      const double cur_start = groups[j].front().time;
      const double gap_tempo = tempo[static_cast<Eigen::Index>(j)];
      if (std::isnan(gap_tempo)) {
        // Both ends are included; they are group beats as well, and the sets drop the repeats.
        for (double t : strong)
          if (prev_end <= t && t <= cur_start) add_both(t);
      } else {
        for (double t : fill_beat_gap(prev_end, cur_start, gap_tempo)) add_both(t);
      }
    }
    for (const BeatInfo2& beat : groups[j]) add_both(beat.time);
  }

  const double last = groups.back().back().time;
  const double step = 60.0 / tempo[static_cast<Eigen::Index>(groups.size() - 1)];
  double stop = -std::numeric_limits<double>::infinity();
  // The tail stays below the latest of all beats, grouped or not. With the last group ending at
  // 10, a step of 0.5 and a latest beat at 11.2, it adds 10.5 and 11.0.
  for (const BeatInfo2& beat : beats) stop = std::max(stop, beat.time);
  if (usable_step(step))
    for (double t = last + step; t < stop && t + step != t; t += step) extended.insert(t);

  return {to_vector(extended), to_vector(core)};
}

}  // namespace Mixloom
