/*
 * Checks the peak finder first on short signals worked out by hand, then against scipy on random
 * ones. The stages build on each other: peaks are found, prominences are computed for them, and
 * widths need both. The hand-made cases fix the strict limits and the edges; the scipy comparison
 * covers longer signals under several limits.
 */
#include "PeakFinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "PythonReference.h"
#include "TempFolder.h"

namespace {

using Mixloom::PeakFinder;

// Map only views the vector's memory; the return type makes an Eigen copy, so nothing refers to
// the parameter after the call.
Eigen::VectorXd signal_of(std::vector<double> values) {
  return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

struct PeakCase {
  const char* name;
  std::vector<double> signal;
  double min_height, min_prominence, min_width;
  std::vector<int> expected;
};

// In {0, 1, 0, 2, 0} the peaks at 1 and 3 have heights 1 and 2, prominences 1 and 2, and width 1
// each. A limit of 1 thus drops the first by height or prominence, but both by width. The limits
// of -1 for the shortest signals rule nothing out, so the empty result comes from the missing
// neighbours.
TEST(PeakFinder, LimitsAreStrictAndFlatTopsAndEndsAreNoPeaks) {
  const std::vector<PeakCase> cases = {
      {"both peaks", {0, 1, 0, 2, 0}, 0, 0, 0, {1, 3}},
      {"prominence exactly 1 fails", {0, 1, 0, 2, 0}, 0, 1.0, 0, {3}},
      {"width exactly 1 fails", {0, 1, 0, 2, 0}, 0, 0, 1.0, {}},
      {"height exactly 1 fails", {0, 1, 0, 2, 0}, 1.0, 0, 0, {3}},
      {"flat top", {0, 1, 1, 0}, 0, 0, 0, {}},
      {"two values", {0, 1}, -1, -1, -1, {}},
      {"empty", {}, -1, -1, -1, {}},
      {"ends are never peaks", {5, 1, 2, 1, 5}, 0, 0, 0, {2}},
  };
  for (const PeakCase& c : cases)
    EXPECT_EQ(PeakFinder::findPeaks(signal_of(c.signal), c.min_height, c.min_prominence, c.min_width), c.expected)
        << c.name;
}

TEST(PeakFinder, ProminenceWalksStopAtHigherValues) {
  const Eigen::VectorXd x = signal_of({0, 3, 1, 2, 0});
  // For the 2 at index 3, the left walk stops at the higher 3 with a minimum of 1, and the right
  // one reaches 0. The higher minimum counts: 2 - 1 = 1.
  EXPECT_EQ(PeakFinder::calculateProminences(x, {1, 3}), (std::vector<double>{3.0, 1.0}));
  const Eigen::VectorXd basic = signal_of({0, 1, 0, 2, 0});
  const auto prominences = PeakFinder::calculateProminences(basic, {1, 3});
  EXPECT_EQ(prominences, (std::vector<double>{1.0, 2.0}));
  // Measured at half prominence: the first peak is cut at 0.5, between 0.5 and 1.5, the second at
  // 1, between 2.5 and 3.5.
  EXPECT_EQ(PeakFinder::calculateWidths(basic, {1, 3}, prominences), (std::vector<double>{1.0, 1.0}));
}

TEST(PeakFinder, WidthInterpolatesBothCrossings) {
  const Eigen::VectorXd x = signal_of({0, 1, 0.9});
  const auto prominences = PeakFinder::calculateProminences(x, {1});
  ASSERT_EQ(prominences.size(), 1u);
  EXPECT_NEAR(prominences[0], 1 - 0.9, 1e-15);
  const auto widths = PeakFinder::calculateWidths(x, {1}, prominences);
  // The level is 1 - 0.1 / 2 = 0.95, crossed at 0.95 on the steep left side and at 1.5 on the
  // right.
  EXPECT_NEAR(widths[0], 1.5 - 0.95, 1e-15);
}

TEST(PeakFinder, NonCandidatesGetZeroRatherThanReadingOutside) {
  const Eigen::VectorXd x = signal_of({0, 1, 0});
  EXPECT_EQ(PeakFinder::calculateProminences(x, {-1, 3}), (std::vector<double>{0.0, 0.0}));
  // Indices 0 and 2 are the ends; index 1 is a peak but is given a prominence of 0.
  EXPECT_EQ(PeakFinder::calculateWidths(x, {0, 2, 1}, {1.0, 1.0, 0.0}), (std::vector<double>{0.0, 0.0, 0.0}));
}

// Continuous random values have no plateaus and (almost surely) no value on
// a limit, where scipy's inclusive limits and ours would differ.
TEST(PeakFinder, AgreesWithScipyFindPeaks) {
  mixloom_test::TempFolder folder("pulsewright-peaks");
  std::mt19937 random(8);
  std::normal_distribution<double> noise(0.0, 1.0);
  struct Limits {
    double height, prominence, width;
  };
  // These values are exact in binary and within the six decimals of std::to_string, so both sides
  // use identical limits.
  const std::vector<Limits> limits = {{-10.0, 0.0, 0.0}, {0.25, 0.5, 1.0}, {0.125, 1.5, 2.0}};
  std::vector<Eigen::VectorXd> signals;
  std::vector<std::string> arguments = {"peaks"};
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<double> values(400);
    double smooth = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      smooth = 0.6 * smooth + noise(random);
      values[i] = smooth + 0.3 * std::sin(0.05 * static_cast<double>(i));
    }
    const std::string path = folder.path("signal" + std::to_string(trial));
    pulsewright_test::write_doubles(path, values);
    signals.push_back(signal_of(values));
    // Signal by signal, then limit by limit; the comparison loops below must keep this order.
    for (const Limits& l : limits)
      for (const std::string& argument :
           {path, std::to_string(l.height), std::to_string(l.prominence), std::to_string(l.width)})
        arguments.push_back(argument);
  }
  const auto reference = pulsewright_test::run_reference(arguments);
  // Three rows for each pair of signal and limits: peaks, prominences, widths.
  ASSERT_EQ(reference.size(), 3 * limits.size() * signals.size());
  std::size_t row = 0;
  for (const Eigen::VectorXd& x : signals) {
    for (const Limits& l : limits) {
      const std::vector<int> peaks = PeakFinder::findPeaks(x, l.height, l.prominence, l.width);
      ASSERT_EQ(std::vector<double>(peaks.begin(), peaks.end()), reference[row]) << "limits row " << row;
      // Without this, two empty results would agree and test nothing.
      ASSERT_FALSE(peaks.empty());
      const auto prominences = PeakFinder::calculateProminences(x, peaks);
      const auto widths = PeakFinder::calculateWidths(x, peaks, prominences);
      for (std::size_t k = 0; k < peaks.size(); ++k) {
        EXPECT_NEAR(prominences[k], reference[row + 1][k], 1e-12) << "peak " << peaks[k];
        EXPECT_NEAR(widths[k], reference[row + 2][k], 1e-9) << "peak " << peaks[k];
      }
      row += 3;
    }
  }
}

}  // namespace
