#pragma once
// Peak picking in a sampled signal: strict local maxima above a height whose
// prominence and width exceed given limits. No state; any thread.
#include <Eigen/Core>
#include <vector>

#include "MixloomExport.h"

namespace Mixloom {

class MIXLOOM_EXPORT PeakFinder {
 public:
  PeakFinder() = delete;

  // Indexes 1..n-2, ascending, with x[i-1] < x[i] > x[i+1] and x[i] >
  // minHeight, whose prominence exceeds minProminence and whose width (in
  // samples, at half prominence) exceeds minWidth. Every comparison is
  // strict, so flat tops and the two ends are never peaks.
  static std::vector<int> findPeaks(const Eigen::VectorXd& signal, double minHeight, double minProminence,
                                    double minWidth);

  // Per peak: x[p] minus the higher of the lowest values reached walking left
  // and right from p until a value above x[p]. Indexes outside the signal
  // get a prominence of 0.
  static std::vector<double> calculateProminences(const Eigen::VectorXd& signal, const std::vector<int>& peaks);

  // Per peak, in samples: the distance between the interpolated crossings of
  // x[p] - prominence / 2 on either side. Meaningful for candidates of
  // findPeaks with their prominences; any other index or a prominence of 0
  // or less gets a width of 0.
  static std::vector<double> calculateWidths(const Eigen::VectorXd& signal, const std::vector<int>& peaks,
                                             const std::vector<double>& prominences);
};

}  // namespace Mixloom
