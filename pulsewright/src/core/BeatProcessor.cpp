/*
 * Corrects a list of beat times against an onset envelope. Beats that sit on a local onset peak
 * are marked as aligned, single holes between aligned beats are filled, and long aligned runs
 * become groups. process() runs these steps in order and measures how steady the tempo is inside
 * the groups. With a steady tempo it replaces each group by an even grid and refills the gaps
 * between groups; the head and tail are handled either way. The groups hold copies of the beats,
 * so they keep describing the original times while the working list changes.
 */
#include "BeatProcessor.h"

#include <algorithm>
#include <cmath>

#include "Logger.h"
#include "SignalWindow.h"

using pulsewright_detail::clampWindow;
using pulsewright_detail::truncIndex;

namespace {

constexpr int kHoleWindow = 10;
// A group has at least 8 beats and so at least 7 intervals, which keeps the mean interval and the
// moving averages in process() from working on an empty list.
constexpr std::size_t kMinGroup = 8;
constexpr std::size_t kSplitGroup = 64;

// Nearest integer count of a quotient; one that is not finite counts as
// negative, so it yields no beats.
long long roundCount(double quotient) {
  if (!std::isfinite(quotient)) return -1;
  return pulsewright_detail::roundIndex(quotient);
}

// Needs at least two beats; with one, the division is by zero.
double meanInterval(const std::vector<BeatInfo>& beats) {
  double sum = 0.0;
  for (std::size_t k = 1; k < beats.size(); ++k) sum += beats[k].time - beats[k - 1].time;
  return sum / static_cast<double>(beats.size() - 1);
}

}  // namespace

// The duration is the envelope length in seconds, multiplied out in 64 bits so that a long track
// cannot overflow int: 10000 frames at hop 512 and 22050 Hz last about 232.2 s.
BeatProcessor::BeatProcessor(const std::vector<double>& beatTimes_, const Eigen::VectorXd& onsetEnvelope_,
                             int sampleRate_, int hopLength_)
    : beatTimes(beatTimes_),
      onsetEnvelope(onsetEnvelope_),
      sampleRate(sampleRate_),
      hopLength(hopLength_),
      duration(static_cast<double>(static_cast<long long>(hopLength_) * onsetEnvelope_.size()) / sampleRate_) {
  Logger::info("Beat times size:", beatTimes.size());
  Logger::info("Onset envelope size:", static_cast<long long>(onsetEnvelope.size()));
  Logger::info("Sample rate:", sampleRate);
  Logger::info("Hop length:", hopLength);
}

long long BeatProcessor::frameOf(double time) const { return truncIndex(sampleRate * time / hopLength); }

// Gives the time of the frame's first sample, so a beat snapped to a frame lands on the start of
// that frame.
double BeatProcessor::frameTime(long long frame) const {
  return static_cast<double>(frame * hopLength) / sampleRate;
}

std::vector<BeatInfo> BeatProcessor::process() {
  Logger::info("Beat times size:", beatTimes.size());
  Logger::info("Processing beats with onset envelope of size:", static_cast<long long>(onsetEnvelope.size()));
  std::vector<BeatInfo> beats = checkBeats();
  Logger::info("Beats checked, total beats:", beats.size());
  beats = processBeatsWindows(beats, kHoleWindow);
  Logger::info("Beats processed with windows, total beats:", beats.size());
  Logger::info("Original beats size:", beats.size());
  const std::vector<BeatGroup> groups = findBeatGroups(beats);
  Logger::info("Beat groups found:", groups.size());
  // Without a group there is no tempo to extend, so the beats return in input order with no grid
  // and no filling.
  if (groups.empty()) return beats;

  double spreadSum = 0.0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const BeatGroup& group = groups[k];
    std::vector<double> intervals;
    for (std::size_t i = 1; i < group.beats.size(); ++i) intervals.push_back(group.beats[i].time - group.beats[i - 1].time);
    // The window shrinks to the number of intervals, so there is at least one average and the
    // iterators below can be dereferenced.
    const std::vector<double> averages = calculateMovingAverageBPM(intervals, 8, 1);
    const auto [minIt, maxIt] = std::minmax_element(averages.begin(), averages.end());
    const double minBPM = *minIt;
    const double maxBPM = *maxIt;
    // Spread as a percentage of the slowest average: 120 to 121.2 BPM is 1 percent, which on its
    // own just counts as stable.
    const double spread = (maxBPM - minBPM) / minBPM * 100.0;
    spreadSum += spread;
    Logger::info("Group:", static_cast<long long>(k));
    Logger::info("\tNum beats:", group.beatCount);
    Logger::info("\tStart time:", group.beats.front().time, "End time:", group.beats.back().time);
    Logger::info("\tMin BPM:", minBPM, ", Max BPM:", maxBPM);
    Logger::info("\tAvg BPM:", group.avgBPM);
    Logger::info("\tPercent diff:", spread);
  }
  // A NaN mean fails the comparison, so it reads as unstable.
  stableBPM = spreadSum / static_cast<double>(groups.size()) <= 1.0;

  // stableBPM must be set before this point, because handleGroupGap reads it too. With an unstable
  // tempo the groups keep their own beats.
  if (stableBPM) {
    for (const BeatGroup& group : groups) {
      std::vector<BeatInfo> grid = findPerfectIntervalWithOptimalOffset(group.beats);
      // A group whose candidates all scored nothing keeps its own beats.
      if (grid.empty()) continue;
      beats.erase(std::remove_if(beats.begin(), beats.end(),
                                 [&](const BeatInfo& beat) {
                                   // Exact comparison works because the group's beats were copied
                                   // from this list and their times have not been changed since.
                                   return std::any_of(group.beats.begin(), group.beats.end(),
                                                      [&](const BeatInfo& own) { return own.time == beat.time; });
                                 }),
                  beats.end());
      // Appending breaks the time order; the gap handlers work by time value, and the sort at the
      // end restores the order.
      beats.insert(beats.end(), grid.begin(), grid.end());
    }
    for (std::size_t j = 0; j + 1 < groups.size(); ++j) handleGroupGap(beats, groups[j], groups[j + 1]);
  }
  handleHeadGap(beats, groups.front());
  handleTailGap(beats, groups.back(), duration);
  std::sort(beats.begin(), beats.end(), [](const BeatInfo& a, const BeatInfo& b) { return a.time < b.time; });
  return beats;
}

std::vector<BeatInfo> BeatProcessor::checkBeats() {
  // At 22050 Hz with hop 512, narrow is 0 and wide is 4: the beat's own frame must then be the
  // peak of the 9 frames around it.
  const long long narrow = truncIndex(sampleRate * 0.02 / hopLength);
  const long long wide = truncIndex(sampleRate * 0.1 / hopLength);
  const Eigen::Index n = onsetEnvelope.size();
  std::vector<BeatInfo> beats;
  beats.reserve(beatTimes.size());
  for (std::size_t i = 0; i < beatTimes.size(); ++i) {
    BeatInfo beat{static_cast<int>(i), beatTimes[i], false, "beat"};
    const long long f = frameOf(beatTimes[i]);
    const Eigen::Index narrowPeak = pulsewright_detail::windowArgMax(onsetEnvelope, clampWindow(f - narrow, f + narrow + 1, n));
    const Eigen::Index widePeak = pulsewright_detail::windowArgMax(onsetEnvelope, clampWindow(f - wide, f + wide + 1, n));
    // An empty window has no peak: the beat is never aligned to a frame
    // outside the envelope.
    if (narrowPeak >= 0 && narrowPeak == widePeak) {
      beat.isAligned = true;
      beat.label = "peak";
      beat.time = frameTime(narrowPeak);
    }
    beats.push_back(beat);
  }
  return beats;
}

// Fills a single unaligned beat with the midpoint of its two aligned neighbours, in windows where
// at least 60 percent are aligned, so 6 of 10. Two unaligned beats in a row stay as they are,
// since each lacks an aligned neighbour.
std::vector<BeatInfo> BeatProcessor::processBeatsWindows(const std::vector<BeatInfo>& beats, int windowSize) {
  std::vector<BeatInfo> result = beats;
  if (windowSize <= 2 || result.size() < static_cast<std::size_t>(windowSize)) return result;
  const std::size_t size = static_cast<std::size_t>(windowSize);
  for (std::size_t s = 0; s + size <= result.size(); ++s) {
    const auto aligned = std::count_if(result.begin() + static_cast<std::ptrdiff_t>(s),
                                       result.begin() + static_cast<std::ptrdiff_t>(s + size),
                                       [](const BeatInfo& beat) { return beat.isAligned; });
    if (static_cast<double>(aligned) / windowSize < 0.6) continue;
    for (std::size_t m = s + 1; m + 1 < s + size; ++m) {
      if (result[m].isAligned || !result[m - 1].isAligned || !result[m + 1].isAligned) continue;
      result[m].time = (result[m - 1].time + result[m + 1].time) * 0.5;
      // Changing the result in place lets a filled beat count as aligned in the windows that
      // follow.
      result[m].isAligned = true;
      result[m].label = "aligned";
    }
  }
  return result;
}

// Splits the list at unaligned beats and drops runs that are too short; the dropped beats still
// remain in the caller's list.
std::vector<BeatGroup> BeatProcessor::findBeatGroups(const std::vector<BeatInfo>& beats) {
  std::vector<BeatGroup> groups;
  std::vector<BeatInfo> run;
  auto emit = [&](std::vector<BeatInfo> members) {
    const int count = static_cast<int>(members.size());
    // Braced initialisers are evaluated left to right, so the mean is taken before the members are
    // moved away.
    groups.push_back({count, 60.0 / meanInterval(members), std::move(members)});
  };
  for (const BeatInfo& beat : beats) {
    if (beat.isAligned) {
      run.push_back(beat);
      // Hands out the older half and keeps the newer one, so the remainder always has at least 32
      // beats: 100 aligned beats become groups of 32, 32 and 36.
      if (run.size() >= kSplitGroup) {
        const auto half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
        emit(std::vector<BeatInfo>(run.begin(), half));
        run.erase(run.begin(), half);
      }
    } else {
      if (run.size() >= kMinGroup) emit(run);
      run.clear();
    }
  }
  if (run.size() >= kMinGroup) emit(run);
  return groups;
}

// Averages the tempo values rather than the intervals. 31 intervals with window 8 and step 1 give
// 24 averages; no intervals or a step below 1 give none.
std::vector<double> BeatProcessor::calculateMovingAverageBPM(const std::vector<double>& intervals, int windowSize,
                                                             int step) {
  std::vector<double> bpm;
  bpm.reserve(intervals.size());
  for (double interval : intervals) bpm.push_back(60.0 / interval);
  std::vector<double> averages;
  const long long count = static_cast<long long>(bpm.size());
  const long long w = std::min<long long>(count, windowSize);
  if (step <= 0 || w <= 0) return averages;
  for (long long s = 0; s < count - w + 1; s += step) {
    double sum = 0.0;
    for (long long k = s; k < s + w; ++k) sum += bpm[static_cast<std::size_t>(k)];
    averages.push_back(sum / static_cast<double>(w));
  }
  return averages;
}

// Tries a few interval counts between the first and last beat and keeps the grid with the highest
// mean onset strength. Each candidate divides the same span, so its ends stay on those two beats
// up to rounding and only the spacing changes.
std::vector<BeatInfo> BeatProcessor::findPerfectIntervalWithOptimalOffset(const std::vector<BeatInfo>& beats) {
  std::vector<BeatInfo> grid;
  if (beats.empty()) return grid;
  const double first = beats.front().time;
  const double last = beats.back().time;
  const double span = last - first;
  const long long n = static_cast<long long>(beats.size());
  // The span cancels out, leaving n - 1 intervals; a zero span gives NaN and hence -1, so the loop
  // below does not run.
  const long long centre = roundCount(span / (span / static_cast<double>(n - 1)));
  long long reach = roundCount(0.01 * static_cast<double>(n));
  // For 32 beats, 0.32 rounds to 0 and reach becomes 1, so 30 and 31 intervals are tried.
  if (reach < 2) reach = 1;

  double bestScore = 0.0;
  double bestInterval = 0.0;
  for (long long i = std::max(0LL, centre - reach); i <= centre + reach - 1; ++i) {
    const double interval = span / static_cast<double>(i);
    const double score = getTotalOnsetStrengthInInterval(generateTimeArray(interval, 0.0, 1.0, first, last));
    // The strict comparison lets the smaller interval count win a tie.
    if (score > bestScore) {
      bestScore = score;
      bestInterval = interval;
    }
  }
  // If no score exceeded 0, the interval is still 0, the quotient is not finite and the grid comes
  // back empty, which process() takes as a sign to keep the group's beats.
  const std::vector<double> times = generateTimeArray(bestInterval, 0.0, 1.0, first, last);
  for (std::size_t j = 0; j < times.size(); ++j) grid.push_back({static_cast<int>(j), times[j], true, "peak"});
  return grid;
}

std::vector<double> BeatProcessor::generateTimeArray(double interval, double offset, double scale, double startTime,
                                                     double endTime) const {
  std::vector<double> times;
  const long long count = roundCount((endTime - startTime) / interval);
  if (count < 0) return times;
  times.reserve(static_cast<std::size_t>(count) + 1);
  // Multiplying by k instead of adding up keeps rounding errors from growing along the grid. An
  // interval of 0.5 from 10 to 12 gives count 4 and five times, both ends included.
  for (long long k = 0; k <= count; ++k) times.push_back((static_cast<double>(k) * interval + startTime) * scale + offset);
  return times;
}

double BeatProcessor::getOnsetStrengthAtTime(double time) const {
  const long long frame = frameOf(time);
  return frame < 0 || frame >= onsetEnvelope.size() ? 0.0 : onsetEnvelope[frame];
}

// A mean, not a sum, so a denser grid does not win by having more points. Times outside the
// envelope add 0 but still count in the divisor.
double BeatProcessor::getTotalOnsetStrengthInInterval(const std::vector<double>& times) const {
  if (times.empty()) return 0.0;
  double sum = 0.0;
  for (double t : times) sum += getOnsetStrengthAtTime(t);
  return sum / static_cast<double>(times.size());
}
