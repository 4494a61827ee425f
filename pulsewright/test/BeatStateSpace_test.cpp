/*
 * Pins down the grid of tempo states and the transitions over it, with values that can be worked
 * out by hand. A range of beat intervals, in frames, becomes a list of whole intervals, and an
 * interval of n frames owns n consecutive states. exponential_transition scores the change from
 * one interval to another, and BeatTransitionModel joins the two: states step forward inside an
 * interval and use those scores at its end. The example from 28 to 109 checks totals, the space of
 * 3 and 4 frames checks single entries.
 */
#include "BeatStateSpace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {
// Both ends are included, so range(28, 109) has 82 values. hi must not be below lo - 1, or the
// negative count turns into a huge size.
std::vector<int> range(int lo, int hi) {
  std::vector<int> values(static_cast<std::size_t>(hi - lo + 1));
  std::iota(values.begin(), values.end(), lo);
  return values;
}
}  // namespace

TEST(BeatStateSpace, IntervalsFromTheTempoRange) {
  struct Case {
    double min, max;
    int num_intervals;
    std::vector<int> want;
  };
  // Ends are rounded, halves upward: 2.5 to 5.5 covers 3 to 6. A count of 0 takes every whole
  // interval; a smaller count than the range holds gives logarithmic spacing, so 10 to 20 in three
  // values is 10, 14.14, 20. For 2 to 8, six values round to 2, 3, 3, 5, 6, 8, while seven give 2,
  // 3, 3, 4, 5, 6, 8 and the repeat collapses.
  const std::vector<Case> cases = {
      {27.906976744186046, 109.0909090909091, 0, range(28, 109)},
      {2.5, 5.5, 0, {3, 4, 5, 6}},
      {10, 20, 3, {10, 14, 20}},
      // Six values give only five whole intervals, so seven are computed.
      {2, 8, 6, {2, 3, 4, 5, 6, 8}},
      // Asking for as many intervals as there are is the linear spacing.
      {3, 6, 4, {3, 4, 5, 6}},
      {3, 6, 9, {3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(BeatStateSpace(c.min, c.max, c.num_intervals).intervals, ElementsAreArray(c.want))
        << c.min << ".." << c.max << " / " << c.num_intervals;
  }
}

TEST(BeatStateSpace, NumbersStatesIntervalByInterval) {
  const BeatStateSpace example(27.906976744186046, 109.0909090909091, 0);
  // 28 + 29 + ... + 109 = 137 * 41 = 5617, one state per frame of each interval.
  EXPECT_EQ(example.num_states, 5617);
  EXPECT_EQ(example.intervals.size(), 82u);
  EXPECT_THAT(std::vector<int>(example.first_states.begin(), example.first_states.begin() + 3), ElementsAre(0, 28, 57));
  EXPECT_THAT(std::vector<int>(example.last_states.begin(), example.last_states.begin() + 2), ElementsAre(27, 56));
  EXPECT_EQ(example.last_states.back(), 5616);
  EXPECT_EQ(example.state_positions.size(), 5617u);
  EXPECT_EQ(example.state_intervals[28], 29);

  const BeatStateSpace small(3, 4, 0);
  EXPECT_THAT(small.state_positions, ElementsAre(0, 1.0 / 3, 2.0 / 3, 0, 0.25, 0.5, 0.75));
  EXPECT_THAT(small.state_intervals, ElementsAre(3, 3, 3, 4, 4, 4, 4));
  EXPECT_THAT(small.first_states, ElementsAre(0, 3));
  EXPECT_THAT(small.last_states, ElementsAre(2, 6));
}

TEST(BeatStateSpace, RejectsRangesWithoutStates) {
  // 0.4 rounds to an interval of 0 frames, 9 to 5 is reversed, and a single interval is refused
  // for a range from 2 to 8.
  EXPECT_THROW(BeatStateSpace(0.4, 5, 0), std::invalid_argument);
  EXPECT_THROW(BeatStateSpace(9, 5, 0), std::invalid_argument);
  EXPECT_THROW(BeatStateSpace(2, 8, 1), std::invalid_argument);
}

TEST(ExponentialTransition, ThresholdsAndNormalises) {
  // The score is exp(-100 * |to / from - 1|): 28 to 38 gives exp(-35.7), just above the threshold.
  const auto raw = exponential_transition({28}, {38, 39}, 100, kTransitionThreshold, false);
  EXPECT_NEAR(raw[0][0], 3.09e-16, 0.01e-16);
  EXPECT_EQ(raw[0][1], 0.0);  // about 8.68e-18, below 2^-52

  const auto row = exponential_transition({28}, range(28, 109), 100, kTransitionThreshold, true)[0];
  EXPECT_NEAR(row[0], 0.971884, 5e-7);
  EXPECT_NEAR(row[1], 0.027325, 5e-7);
  EXPECT_NEAR(row[2], 0.000768, 5e-7);
  // Intervals 28 to 38 survive; 39 and longer are cut to 0.
  EXPECT_EQ(std::count_if(row.begin(), row.end(), [](double p) { return p > 0; }), 11);
  EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-15);

  // A factor of 0 is a case of its own: the formula would give exp(0) = 1 everywhere and rows of
  // thirds, but the tempo has to stay fixed.
  EXPECT_THAT(exponential_transition({3, 4, 5}, {3, 4, 5}, 0, kTransitionThreshold, true),
              ElementsAre(ElementsAre(1, 0, 0), ElementsAre(0, 1, 0), ElementsAre(0, 0, 1)));
  // A row that falls to the threshold everywhere stays zeros.
  EXPECT_THAT(exponential_transition({10}, {40, 50}, 100, kTransitionThreshold, true)[0], ElementsAre(0, 0));
}

TEST(BeatTransitionModel, ExampleConfigurationCounts) {
  const BeatStateSpace space(27.906976744186046, 109.0909090909091, 0);
  const BeatTransitionModel model(space, 100);
  EXPECT_EQ(model.num_states(), 5617u);
  EXPECT_EQ(model.num_transitions(), 8934u);
  std::size_t inside = 0;
  for (uint32_t s = 0; s < model.num_states(); ++s) {
    for (uint32_t k = model.pointers[s]; k < model.pointers[s + 1]; ++k) {
      // The probability is needed as well as the neighbouring number: the last state of one
      // interval also comes directly before the first state of the next, yet that is a tempo
      // change with a probability below 1.
      if (model.prev_states[k] + 1 == s && model.probabilities[k] == 1.0) ++inside;
    }
  }
  // 5617 states less the 82 first states, which are entered by tempo changes instead.
  EXPECT_EQ(inside, 5535u);
  EXPECT_EQ(model.num_transitions() - inside, 3399u);

  // Every state leaves with total probability 1.
  std::vector<double> out(model.num_states(), 0.0);
  // Transitions are stored by target state, so the sum per source has to be gathered through
  // prev_states.
  for (std::size_t k = 0; k < model.num_transitions(); ++k) out[model.prev_states[k]] += model.probabilities[k];
  for (double sum : out) ASSERT_NEAR(sum, 1.0, 1e-10);
}

TEST(BeatTransitionModel, MovesOnInsideAnIntervalAndChangesTempoAtItsEnd) {
  const BeatStateSpace space(3, 4, 0);
  const BeatTransitionModel model(space, 1);
  // Into 0 (first of interval 3) from 2 and 6; 1 from 0; 2 from 1;
  // into 3 (first of interval 4) from 2 and 6; 4, 5, 6 from 3, 4, 5.
  EXPECT_THAT(model.pointers, ElementsAre(0, 2, 3, 4, 6, 7, 8, 9));
  EXPECT_THAT(model.prev_states, ElementsAre(2, 6, 0, 1, 2, 6, 3, 4, 5));
  const double stay = 1.0 / (1.0 + std::exp(-1.0 / 3));  // row of interval 3: exp(0), exp(-1/3)
  EXPECT_NEAR(model.probabilities[0], stay, 1e-15);
  // Entry 4 is the move from state 2 into state 3, the other half of the row of interval 3.
  EXPECT_NEAR(model.probabilities[4], 1 - stay, 1e-15);
}
