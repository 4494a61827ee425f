#pragma once
// Grid arithmetic that the correction chain and the realignment share:
// evenly filling a gap at a tempo and smoothing a run of times. Internal to
// the core.
#include <vector>

namespace pulsewright_detail {

// The times that divide (start, end) evenly at about `bpm`: count = the
// nearest integer to (end - start) / (60 / bpm), step = (end - start) / count,
// values start + i * step for i = 1..count, dropping the last one when it
// lies within half a step of `end`. With `belowEndOnly` a value is taken only
// when it is less than `end`. Empty when the count is not positive, not
// finite, or beyond kMaxGapBeats.
std::vector<double> fillGap(double start, double end, double bpm, bool belowEndOnly);

// More beats than any track holds in one gap; a larger count comes only from
// a degenerate tempo.
constexpr long long kMaxGapBeats = 1000000;

// Relaxes each interior time toward the midpoint of its neighbours, in place,
// `iterations` passes over k = 1..size-2 (Gauss-Seidel order). Each move is
// clamped to `limit` = min(maxStep, maxShift - |total move so far|); with
// `floorLimitAtZero` the limit is first raised to 0. Fewer than three times
// or no pass leave the times as they are. The first and last never move.
void smoothTimes(std::vector<double>& times, double maxShift, int iterations, double maxStep, bool floorLimitAtZero);

}  // namespace pulsewright_detail
