/*
 * Picks peaks in stages: strict local maxima above the height become candidates, each candidate
 * gets a prominence, and the width is measured at a level derived from that prominence. The three
 * lists share one index, so entry k describes the same candidate in all of them. The limits on
 * prominence and width are applied last, when both values are known.
 */
#include "PeakFinder.h"

#include <algorithm>

namespace Mixloom {

std::vector<int> PeakFinder::findPeaks(const Eigen::VectorXd& signal, double minHeight, double minProminence,
                                       double minWidth) {
  std::vector<int> candidates;
  const Eigen::Index n = signal.size();
  for (Eigen::Index i = 1; i + 1 < n; ++i) {
    const double v = signal[i];
    // A NaN sample or neighbour fails these comparisons, so it yields no candidate.
    if (v > signal[i - 1] && v > minHeight && v > signal[i + 1]) candidates.push_back(static_cast<int>(i));
  }
  const std::vector<double> prominences = calculateProminences(signal, candidates);
  const std::vector<double> widths = calculateWidths(signal, candidates, prominences);
  std::vector<int> peaks;
  for (std::size_t k = 0; k < candidates.size(); ++k)
    if (prominences[k] > minProminence && widths[k] > minWidth) peaks.push_back(candidates[k]);
  return peaks;
}

std::vector<double> PeakFinder::calculateProminences(const Eigen::VectorXd& signal, const std::vector<int>& peaks) {
  const Eigen::Index n = signal.size();
  std::vector<double> prominences;
  prominences.reserve(peaks.size());
  for (int p : peaks) {
    if (p < 0 || p >= n) {
      // The placeholder keeps the result aligned with peaks, which calculateWidths relies on.
      prominences.push_back(0.0);
      continue;
    }
    const double v = signal[p];
    double leftMin = v;
    for (Eigen::Index j = p; j >= 0; --j) {
      leftMin = std::min(leftMin, signal[j]);
      // Only a strictly higher sample ends the walk, so an equally high one is passed and the
      // minimum may lie beyond it.
      if (signal[j] > v) break;
    }
    double rightMin = v;
    for (Eigen::Index j = p; j < n; ++j) {
      rightMin = std::min(rightMin, signal[j]);
      if (signal[j] > v) break;
    }
    // In 0, 3, 1, 5, 0 the peak 3 has minima 0 on the left and 1 on the right, so its prominence
    // is 3 - 1 = 2.
    prominences.push_back(v - std::max(leftMin, rightMin));
  }
  return prominences;
}

std::vector<double> PeakFinder::calculateWidths(const Eigen::VectorXd& signal, const std::vector<int>& peaks,
                                                const std::vector<double>& prominences) {
  const Eigen::Index n = signal.size();
  std::vector<double> widths;
  widths.reserve(peaks.size());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const Eigen::Index p = peaks[k];
    // Only an interior index with a positive prominence has crossings on
    // both sides whose interpolation divides by a non-zero difference.
    if (p < 1 || p + 1 >= n || k >= prominences.size() || !(prominences[k] > 0.0)) {
      widths.push_back(0.0);
      continue;
    }
    const double ref = signal[p] - 0.5 * prominences[k];
    // The scan stops at index 1 because 0 is already the fallback: with a matching prominence the
    // signal falls below ref somewhere on this side.
    Eigen::Index left = 0;
    for (Eigen::Index j = p; j >= 1; --j)
      if (signal[j] < ref) {
        left = j;
        break;
      }
    Eigen::Index right = n - 1;
    for (Eigen::Index j = p; j <= n - 2; ++j)
      if (signal[j] < ref) {
        right = j;
        break;
      }
    const double leftDiff = signal[left + 1] - signal[left];
    const double rightDiff = signal[right - 1] - signal[right];
    if (leftDiff == 0.0 || rightDiff == 0.0) {
      widths.push_back(0.0);
      continue;
    }
    // For the peak 3 of 0, 3, 1, 5, 0 with prominence 2, ref is 2: the left crossing is 0 + 2/3,
    // the right one 2 - 1/2, and the width about 0.83.
    const double leftPos = static_cast<double>(left) + (ref - signal[left]) / leftDiff;
    const double rightPos = static_cast<double>(right) - (ref - signal[right]) / rightDiff;
    widths.push_back(rightPos - leftPos);
  }
  return widths;
}

}  // namespace Mixloom
