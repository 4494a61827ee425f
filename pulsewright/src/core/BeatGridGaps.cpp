// Filling the stretches of the beat list that no group's grid covers: between
// two groups, before the first and after the last. The list is unsorted here;
// beats are only removed or appended.
#include <algorithm>
#include <cmath>

#include "BeatProcessor.h"
#include "Logger.h"
#include "SignalWindow.h"

namespace {

long long roundCount(double quotient) {
  if (!std::isfinite(quotient)) return -1;
  return pulsewright_detail::roundIndex(quotient);
}

// Mean interval of beats [first, last) of a group; NaN with fewer than two.
double localInterval(const std::vector<BeatInfo>& beats, std::size_t first, std::size_t last) {
  if (last - first < 2) return std::nan("");
  double sum = 0.0;
  for (std::size_t k = first + 1; k < last; ++k) sum += beats[k].time - beats[k - 1].time;
  return sum / static_cast<double>(last - first - 1);
}

double headInterval(const BeatGroup& group) {
  return localInterval(group.beats, 0, std::min<std::size_t>(group.beats.size(), 6));
}

void appendRealigned(std::vector<BeatInfo>& beats, double time) {
  beats.push_back({static_cast<int>(beats.size()), time, true, "realigned"});
}

template <typename Predicate>
void removeWhere(std::vector<BeatInfo>& beats, Predicate predicate) {
  beats.erase(std::remove_if(beats.begin(), beats.end(), predicate), beats.end());
}

// A grid that ends a rounding error past its group's last beat loses that
// beat to the removal after the group; this puts one back at exactly `time`.
void ensureBoundaryBeat(std::vector<BeatInfo>& beats, double time) {
  const bool present =
      std::any_of(beats.begin(), beats.end(), [&](const BeatInfo& beat) { return std::abs(beat.time - time) < 0.000001; });
  if (present) return;
  appendRealigned(beats, time);
  Logger::info("\tAdded missing boundary beat at:", time);
}

}  // namespace

void BeatProcessor::handleGroupGap(std::vector<BeatInfo>& beats, const BeatGroup& earlier, const BeatGroup& next) {
  if (earlier.beats.empty() || next.beats.empty() || !stableBPM) {
    Logger::info("Skipping gap processing - Empty groups or unstable BPM");
    return;
  }
  const double lastTime = earlier.beats.back().time;
  const double nextTime = next.beats.front().time;
  const double gap = nextTime - lastTime;
  Logger::info("Gap Analysis:");
  Logger::info("\tLast beat time:", lastTime);
  Logger::info("\tNext beat time:", nextTime);
  Logger::info("\tGap size:", gap);
  if (nextTime <= lastTime) return;

  const double meanA = headInterval(earlier);
  const double meanB = headInterval(next);
  removeWhere(beats, [&](const BeatInfo& beat) { return lastTime < beat.time && beat.time < nextTime; });
  ensureBoundaryBeat(beats, lastTime);
  const long long n = roundCount(gap / ((meanA + meanB) * 0.5));
  if (n < 2) return;
  const double step = gap / static_cast<double>(n);
  for (long long i = 1; i < n; ++i) {
    const double t = static_cast<double>(i) * step + lastTime;
    appendRealigned(beats, t);
    Logger::info("\tAdded gap beat at:", t);
  }
}

void BeatProcessor::handleHeadGap(std::vector<BeatInfo>& beats, const BeatGroup& first) {
  if (first.beats.empty()) return;
  const double firstTime = first.beats.front().time;
  if (!(firstTime > 0.0)) return;
  const double m = headInterval(first);
  removeWhere(beats, [&](const BeatInfo& beat) { return beat.time < firstTime; });
  const long long n = roundCount(firstTime / m);
  for (long long i = 1; i <= n; ++i) {
    const double t = firstTime - static_cast<double>(i) * m;
    if (t > 0.0) appendRealigned(beats, t);
  }
}

void BeatProcessor::handleTailGap(std::vector<BeatInfo>& beats, const BeatGroup& last, double duration) {
  if (last.beats.empty()) return;
  const double lastTime = last.beats.back().time;
  if (!(duration > lastTime)) return;
  const std::size_t size = last.beats.size();
  const double m = localInterval(last.beats, size - std::min<std::size_t>(size, 7), size);
  Logger::info("Tail gap interval:", m);
  removeWhere(beats, [&](const BeatInfo& beat) { return beat.time > lastTime; });
  // Keep the group's last beat when its grid ended a rounding error past it.
  ensureBoundaryBeat(beats, lastTime);
  const long long n = roundCount((duration - lastTime) / m);
  for (long long i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) * m + lastTime;
    if (t < duration) {
      appendRealigned(beats, t);
      Logger::info("Added beat at:", t, "with interval:", m);
    }
  }
}
