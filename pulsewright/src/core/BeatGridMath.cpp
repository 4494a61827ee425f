/*
 * Turns a gap and a tempo into evenly spaced times, and evens out a run of times by repeated small
 * moves. Both functions are stateless; smoothTimes writes into the caller's vector.
 */
#include "BeatGridMath.h"

#include <algorithm>
#include <cmath>

#include "SignalWindow.h"

namespace pulsewright_detail {

std::vector<double> fillGap(double start, double end, double bpm, bool belowEndOnly) {
  std::vector<double> result;
  const double quotient = (end - start) / (60.0 / bpm);
  if (!std::isfinite(quotient)) return result;
  // From 0 to 2 at 120 BPM the quotient is 4 and the step 0.5, giving 0.5, 1, 1.5 and 2; the
  // closing 2 is then popped.
  const long long count = roundIndex(quotient);
  if (count <= 0 || count > kMaxGapBeats) return result;
  const double step = (end - start) / static_cast<double>(count);
  result.reserve(static_cast<std::size_t>(count));
  for (long long i = 1; i <= count; ++i) {
    const double t = start + static_cast<double>(i) * step;
    if (!belowEndOnly || t < end) result.push_back(t);
  }
  if (!result.empty() && std::abs(result.back() - end) < 0.5 * step) result.pop_back();
  return result;
}

void smoothTimes(std::vector<double>& times, double maxShift, int iterations, double maxStep, bool floorLimitAtZero) {
  const std::size_t n = times.size();
  if (n < 3) return;
  std::vector<double> moved(n, 0.0);
  for (int pass = 0; pass < iterations; ++pass) {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      double offset = (times[k - 1] + times[k + 1]) * 0.5 - times[k];
      // The budget counts net shift, not distance travelled: a time that has used up maxShift gets
      // limit 0 and stays put, even if a later pass would pull it back.
      double limit = std::min(maxStep, maxShift - std::abs(moved[k]));
      if (floorLimitAtZero) limit = std::max(0.0, limit);
      offset = offset < -limit ? -limit : std::min(limit, offset);
      times[k] += offset;
      moved[k] += offset;
    }
  }
}

}  // namespace pulsewright_detail
