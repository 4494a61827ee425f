#pragma once
// Index arithmetic and window queries shared by the beat-correction,
// refinement and regulariser code. Internal to the core.
//
// Times and rates become frame or sample indexes through these conversions so
// that a time far outside a signal (or NaN) yields an index outside it instead
// of an undefined integer conversion.
#include <Eigen/Core>

namespace pulsewright_detail {

// Truncation toward zero, saturated to the range of a 32-bit int; NaN gives
// the lowest value, which lies before every signal.
long long truncIndex(double x);
// Nearest integer, halves away from zero, saturated and NaN as truncIndex.
long long roundIndex(double x);

// The half-open index range [begin, end) of a signal of `size` values that
// remains of [lo, hi) after cutting it to the signal. Empty when begin >= end.
struct Window {
  Eigen::Index begin;
  Eigen::Index end;
  bool empty() const { return begin >= end; }
};
Window clampWindow(long long lo, long long hi, Eigen::Index size);

// The largest value in the window with its sign, or `whenEmpty`.
double windowMax(const Eigen::VectorXd& signal, Window window, double whenEmpty);
// The largest absolute value in the window, or 0 when it is empty.
double windowAbsMax(const Eigen::VectorXd& signal, Window window);
// The index of the first largest value in the window, or -1 when it is empty.
Eigen::Index windowArgMax(const Eigen::VectorXd& signal, Window window);

}  // namespace pulsewright_detail
