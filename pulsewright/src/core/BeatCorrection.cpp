/*
 * Corrects a beat list through a chain of passes that communicate through each beat's type and
 * time. Beats start plain; loud onset peaks confirm some, and the repairs then work outward from
 * these to single gaps, short runs and long runs. The order matters because a beat settled by one
 * pass serves as a neighbour for the next. Both ends are then rebuilt from well-confirmed windows,
 * and the list is sorted and smoothed. The passes share Beat objects, so a change made through a
 * group shows in the list.
 */
#include <algorithm>
#include <cmath>

#include "BeatAnalysis.h"
#include "Logger.h"

namespace Mixloom {

namespace {

constexpr double kSearchMs = 50.0;
constexpr double kPeakThreshold = 0.0005;
constexpr double kAmplitudeWindowMs = 5.0;
// Compared with audio scaled to a peak of 1, so it means 40 percent of the track's loudest sample.
constexpr double kConfirmedAmplitude = 0.4;
constexpr int kGridWindow = 8;

// Stable, so beats with equal times keep their list order.
void sortByTime(BeatList& beats) {
  std::stable_sort(beats.begin(), beats.end(), [](const BeatPtr& a, const BeatPtr& b) { return a->time < b->time; });
}

// Matches the shared object, not its time, so another beat at the same time stays. A beat no
// longer in the list is ignored.
void removeBeat(BeatList& beats, const BeatPtr& beat) {
  const auto found = std::find(beats.begin(), beats.end(), beat);
  if (found != beats.end()) beats.erase(found);
}

void appendBeat(BeatList& beats, double time, const char* type) { beats.push_back(std::make_shared<Beat>(time, time, type)); }

// The median interval is 0 for fewer than two times, and a step of 0 or less would not carry the
// loops in extendGrid to their ends.
bool usableStep(double step) { return step > 0.0 && std::isfinite(step); }

std::vector<double> timesOf(const BeatList& beats) {
  std::vector<double> times;
  times.reserve(beats.size());
  for (const BeatPtr& beat : beats) times.push_back(beat->time);
  return times;
}

Eigen::VectorXd normalised(const Eigen::VectorXd& audio) {
  // maxCoeff needs at least one coefficient, hence the size test.
  const double peak = audio.size() == 0 ? 0.0 : audio.cwiseAbs().maxCoeff();
  // Silence stays all zeros: no sample of it can confirm a peak.
  if (!(peak > 0.0)) return Eigen::VectorXd::Zero(audio.size());
  return audio / peak;
}

void logOnsetData(const BeatList& beats) {
  for (std::size_t position = 91; position <= 94 && position < beats.size(); ++position) {
    const Beat& beat = *beats[position];
    Logger::info("Beat", static_cast<int>(position), "has", beat.peaks.size(), "peaks");
    Logger::info("\tOnset", beat.onsetValue, "at", beat.onsetTime);
    for (const PeakRange& peak : beat.peaks) Logger::info("\t\tPeak", peak.startTime, peak.endTime, peak.value);
  }
}

// A beat whose strongest onset peak is the strongest value of its search
// window, and whose audio around that peak is loud, moves onto the peak.
void confirmPeaks(BeatList& beats, const Eigen::VectorXd& audio, int sampleRate) {
  for (const BeatPtr& beat : beats) {
    if (beat->peaks.empty()) continue;
    const PeakRange& best = *std::max_element(beat->peaks.begin(), beat->peaks.end(),
                                              [](const PeakRange& a, const PeakRange& b) { return a.value < b.value; });
    // Exact equality is meant: both numbers are envelope values, and a difference says that the
    // search window has a stronger value than this peak.
    if (best.value != beat->onsetValue) continue;
    // The range reaches equally far to both sides, so its middle is the peak's time: 9.997 and
    // 10.003 give 10.0.
    const double centre = (best.startTime + best.endTime) / 2.0;
    if (BeatAnalysis::getAmpAtTime(centre, audio, sampleRate, kAmplitudeWindowMs) > kConfirmedAmplitude) {
      beat->time = centre;
      beat->type = "peak";
    }
  }
}

// A confirmed beat alone between plain beats is no evidence of the grid.
void demoteLonePeaks(BeatList& beats) {
  // Two adjacent peaks protect each other, and since a demotion needs plain beats on both sides it
  // cannot set off another. The first and last beats are not tested.
  for (std::size_t i = 1; i + 1 < beats.size(); ++i)
    if (beats[i]->type == "peak" && beats[i - 1]->type == "beat" && beats[i + 1]->type == "beat")
      beats[i]->type = "beat";
}

// A single plain beat between settled ones goes to the midpoint, or, when the
// spacing before it says the gap holds three intervals rather than two, gives
// way to two beats at the thirds.
void repairSingleBeats(BeatList& beats) {
  // The groups are found once, before any edit, and hold their own pointers, so changing the list
  // inside the loop does not disturb them.
  for (const BeatGroup& group : BeatAnalysis::findGroups(beats, 1, 1)) {
    const double last = group.before.back()->time;
    const double next = group.after.front()->time;
    const BeatPtr& beat = group.beats.front();
    if (group.before.size() >= 2) {
      const double interval = last - group.before[group.before.size() - 2]->time;
      const double gap = next - last;
      const double third = gap / 3.0;
      // With an interval of 0.5 and a gap from 10.0 to 11.5, half the gap is off by 0.25 and a
      // third by 0, so beats go to 10.5 and 11.0. A tie keeps the single beat at the midpoint.
      if (std::abs(interval - gap / 2.0) > std::abs(interval - third)) {
        removeBeat(beats, beat);
        appendBeat(beats, last + third, "realigned");
        appendBeat(beats, (third + third) + last, "realigned");
        sortByTime(beats);
        continue;
      }
    }
    beat->time = (last + next) / 2.0;
    beat->type = "realigned";
  }
}

void respaceShortRuns(BeatList& beats) {
  for (const BeatGroup& group : BeatAnalysis::findGroups(beats, 3, 2)) {
    const double last = group.before.back()->time;
    const double next = group.after.front()->time;
    // The number of beats stays the same here: three plain beats between 10.0 and 12.0 get a step
    // of 2.0 / 4 = 0.5.
    const double step = (next - last) / static_cast<double>(group.beats.size() + 1);
    for (std::size_t j = 1; j <= group.beats.size(); ++j) {
      group.beats[j - 1]->time = last + static_cast<double>(j) * step;
      group.beats[j - 1]->type = "realigned";
    }
  }
}

// A long run is rebuilt at the tempo of up to three settled beats on each
// side of it.
void rebuildLongRuns(BeatList& beats) {
  for (const BeatGroup& group : BeatAnalysis::findGroups(beats, 64, 2)) {
    const std::size_t fromBefore = std::min<std::size_t>(group.before.size(), 3);
    const std::size_t fromAfter = std::min<std::size_t>(group.after.size(), 3);
    std::vector<double> intervals;
    // Starts at the second of the last three settled beats. With five before the run, k takes 3
    // and 4, giving the two intervals nearest the run.
    for (std::size_t k = group.before.size() - fromBefore + 1; k < group.before.size(); ++k)
      intervals.push_back(group.before[k]->time - group.before[k - 1]->time);
    for (std::size_t k = 1; k < fromAfter; ++k) intervals.push_back(group.after[k]->time - group.after[k - 1]->time);
    if (intervals.empty()) continue;
    double sum = 0.0;
    for (double interval : intervals) sum += interval;
    // The beat count may change at this tempo: a mean of 0.5 s gives 120 BPM, and a gap from 10.0
    // to 13.0 gets five beats however many it held.
    const double mean = sum / static_cast<double>(intervals.size());
    for (double t : BeatAnalysis::fillBeatGap(group.before.back()->time, group.after.front()->time, 60.0 / mean))
      appendBeat(beats, t, "realigned");
    for (const BeatPtr& beat : group.beats) removeBeat(beats, beat);
    sortByTime(beats);
  }
}

// The track's head and tail are replaced by grids continued from the first
// and the last well-confirmed window. An end whose window gives no usable
// spacing is left as it stands rather than losing its beats.
void extendGrid(BeatList& beats, double duration) {
  const auto windows = BeatAnalysis::findNonstandardBeatGroups(beats, kGridWindow);
  const BeatList& first = windows.first;
  const BeatList& final = windows.second;
  if (first.empty() || final.empty()) return;
  const auto firstTimes = timesOf(BeatList(first.begin(), first.begin() + std::min<std::size_t>(first.size(), 8)));
  const auto finalTimes = timesOf(BeatList(final.end() - std::min<std::size_t>(final.size(), 8), final.end()));
  const double headStep = calculateMedianInterval(firstTimes);
  const double tailStep = calculateMedianInterval(finalTimes);

  // Head and tail are collected before new beats are appended, so the removal at the end takes
  // only old ones. Each includes the outermost beat of its window, which the grid replaces as
  // well.
  BeatList head{first.front()};
  for (const BeatPtr& beat : beats)
    if (beat->time < first.front()->time) head.push_back(beat);
  BeatList tail{final.back()};
  for (const BeatPtr& beat : beats)
    if (beat->time > final.back()->time) tail.push_back(beat);

  const bool extendHead = usableStep(headStep);
  const bool extendTail = usableStep(tailStep);
  // Counts back from the window's second beat: with that beat at 2.0 and a step of 0.5, beats go
  // to 1.5, 1.0 and 0.5. The comparison of t - headStep with t ends the loop when the step is too
  // small to change t.
  if (extendHead)
    for (double t = first[1]->time - headStep; t > 0.0 && t - headStep != t; t -= headStep) appendBeat(beats, t, "tail");
  if (extendTail)
    for (double t = final[final.size() - 2]->time + tailStep; t < duration && t + tailStep != t; t += tailStep)
      appendBeat(beats, t, "tail");
  if (extendHead)
    for (const BeatPtr& beat : head) removeBeat(beats, beat);
  if (extendTail)
    for (const BeatPtr& beat : tail) removeBeat(beats, beat);
}

}  // namespace

BeatList BeatAnalysis::correctBeats(const Eigen::VectorXd& audio, const std::vector<double>& beatTimes, int sampleRate,
                                    const Eigen::VectorXd& onsetEnvelope, int hopLength) {
  const Eigen::VectorXd level = normalised(audio);
  BeatList beats;
  beats.reserve(beatTimes.size());
  for (std::size_t i = 0; i < beatTimes.size(); ++i) {
    beats.push_back(std::make_shared<Beat>(beatTimes[i], beatTimes[i], "beat"));
    beats.back()->index = static_cast<int>(i);
  }

  findBeatPeaks(beats, sampleRate, onsetEnvelope, hopLength, kSearchMs, kSearchMs, kPeakThreshold);
  logOnsetData(beats);
  confirmPeaks(beats, level, sampleRate);
  demoteLonePeaks(beats);
  repairSingleBeats(beats);
  respaceShortRuns(beats);
  rebuildLongRuns(beats);
  // A sample rate of 0 would otherwise divide by zero.
  const double duration = sampleRate > 0 ? static_cast<double>(audio.size()) / sampleRate : 0.0;
  extendGrid(beats, duration);

  // extendGrid appends its beats at the end of the list, and smoothing takes list neighbours as
  // neighbours in time, so the sort has to come first.
  sortByTime(beats);
  // At 1 ms per pass, a beat needs at least six passes to use up its 6 ms limit.
  smoothBeatTimes(beats, 0.006, 1000, 0.001);
  return beats;
}

}  // namespace Mixloom
