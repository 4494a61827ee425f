/*
 * Converts real-valued positions to saturated integers, cuts index ranges to a signal and searches
 * the remaining samples. The conversions return long long although they saturate to int, which
 * leaves callers room to add offsets before clampWindow. The searches index the signal without
 * checking, so their windows must already lie inside it.
 */
#include "SignalWindow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pulsewright_detail {

namespace {

constexpr double kLowest = static_cast<double>(std::numeric_limits<int>::min());
constexpr double kHighest = static_cast<double>(std::numeric_limits<int>::max());

long long saturate(double x) {
  // std::clamp would pass NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(x)) return std::numeric_limits<int>::min();
  return static_cast<long long>(std::clamp(x, kLowest, kHighest));
}

}  // namespace

long long truncIndex(double x) { return saturate(std::trunc(x)); }

long long roundIndex(double x) { return saturate(std::round(x)); }

Window clampWindow(long long lo, long long hi, Eigen::Index size) {
  const long long begin = std::max(lo, 0LL);
  const long long end = std::min(hi, static_cast<long long>(size));
  // Raising end to begin keeps the length from going negative: [12, 20) on 10 samples becomes [12,
  // 12).
  return {static_cast<Eigen::Index>(begin), static_cast<Eigen::Index>(std::max(end, begin))};
}

double windowMax(const Eigen::VectorXd& signal, Window window, double whenEmpty) {
  const Eigen::Index at = windowArgMax(signal, window);
  return at < 0 ? whenEmpty : signal[at];
}

double windowAbsMax(const Eigen::VectorXd& signal, Window window) {
  double best = 0.0;
  // std::max keeps its first argument when the comparison fails, so a NaN sample leaves best
  // unchanged.
  for (Eigen::Index i = window.begin; i < window.end; ++i) best = std::max(best, std::abs(signal[i]));
  return best;
}

Eigen::Index windowArgMax(const Eigen::VectorXd& signal, Window window) {
  if (window.empty()) return -1;
  Eigen::Index best = window.begin;
  for (Eigen::Index i = window.begin + 1; i < window.end; ++i)
    if (signal[i] > signal[best]) best = i;
  return best;
}

}  // namespace pulsewright_detail
