/*
 * Sorts a beat list into stretches by its type strings and offers timing helpers for repairing
 * such stretches. Beats of type "beat" form the groups, while beats of other types are collected
 * as their neighbours on either side. Gap filling and smoothing hand over to the shared grid
 * arithmetic, and the median interval works on bare times.
 */
#include <algorithm>
#include <iostream>

#include "BeatAnalysis.h"
#include "BeatGridMath.h"

namespace Mixloom {

namespace {

bool isPlain(const BeatPtr& beat) { return beat->type == "beat"; }

}  // namespace

// Cuts each run of plain beats into pieces of at most maxRunLength and attaches the non-plain
// beats directly around each piece. Where a long run is cut, the side facing the cut has no
// neighbours, so any minNeighbours above 0 drops both pieces at that cut.
std::vector<BeatGroup> BeatAnalysis::findGroups(const BeatList& beats, int maxRunLength, int minNeighbours) {
  std::vector<BeatGroup> groups;
  const std::size_t n = beats.size();
  const std::size_t maxRun = static_cast<std::size_t>(std::max(maxRunLength, 1));
  const std::size_t minSide = static_cast<std::size_t>(std::max(minNeighbours, 0));
  std::size_t k = 0;
  while (k < n) {
    if (!isPlain(beats[k])) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < n && isPlain(beats[e]) && e - k < maxRun) ++e;
    BeatGroup group;
    group.beats.assign(beats.begin() + static_cast<std::ptrdiff_t>(k), beats.begin() + static_cast<std::ptrdiff_t>(e));
    std::size_t b = k;
    while (b > 0 && !isPlain(beats[b - 1])) --b;
    group.before.assign(beats.begin() + static_cast<std::ptrdiff_t>(b), beats.begin() + static_cast<std::ptrdiff_t>(k));
    std::size_t a = e;
    while (a < n && !isPlain(beats[a])) ++a;
    group.after.assign(beats.begin() + static_cast<std::ptrdiff_t>(e), beats.begin() + static_cast<std::ptrdiff_t>(a));
    if (group.before.size() >= minSide && group.after.size() >= minSide) groups.push_back(std::move(group));
    k = e;
  }
  return groups;
}

// Slides a window one beat at a time and returns the first and the last window that qualify; they
// may overlap or be the same, and both are empty when none does.
std::pair<BeatList, BeatList> BeatAnalysis::findNonstandardBeatGroups(const BeatList& beats, int windowLength) {
  std::pair<BeatList, BeatList> found;
  const std::size_t length = static_cast<std::size_t>(std::max(windowLength, 1));
  bool anyFound = false;
  for (std::size_t end = length; end <= beats.size(); ++end) {
    const auto first = beats.begin() + static_cast<std::ptrdiff_t>(end - length);
    const auto last = beats.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::any_of(first, last, isPlain)) continue;
    const auto peaks = std::count_if(first, last, [](const BeatPtr& beat) { return beat->type == "peak"; });
    // Integer division: a window of 5 needs 2 peaks.
    if (static_cast<std::size_t>(peaks) < length / 2) continue;
    if (!anyFound) found.first.assign(first, last);
    found.second.assign(first, last);
    anyFound = true;
  }
  return found;
}

std::vector<double> BeatAnalysis::fillBeatGap(double start, double end, double bpm) {
  return pulsewright_detail::fillGap(start, end, bpm, false);
}

void BeatAnalysis::smoothBeatTimes(BeatList& beats, double maxShift, int iterations, double maxStep) {
  if (beats.size() < 3) return;
  std::vector<double> times;
  times.reserve(beats.size());
  for (const BeatPtr& beat : beats) times.push_back(beat->time);
  // Smoothing runs on a copy of the times, and only the time of each beat is written back through
  // its pointer.
  pulsewright_detail::smoothTimes(times, maxShift, iterations, maxStep, true);
  for (std::size_t k = 0; k < beats.size(); ++k) beats[k]->time = times[k];
}

double calculateMedianInterval(const std::vector<double>& times) {
  if (times.size() < 2) {
    std::cerr << "Not enough times to calculate intervals." << std::endl;
    return 0.0;
  }
  std::vector<double> intervals;
  intervals.reserve(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
  std::sort(intervals.begin(), intervals.end());
  // Times 0, 0.5 and 1.1 give intervals 0.5 and 0.6, an even count, so the result is their mean,
  // 0.55.
  const std::size_t m = intervals.size() / 2;
  return intervals.size() % 2 == 1 ? intervals[m] : (intervals[m - 1] + intervals[m]) / 2.0;
}

}  // namespace Mixloom
