/*
 * Checks how a bar is laid out as numbered states and how the transition model links them. A
 * BarStateSpace is built first and handed to a BarTransitionModel, whose pointers array slices
 * prev_states and probabilities by destination: the entries of state s run from pointers[s] up to,
 * but not including, pointers[s + 1]. The expected values are small enough to work out by hand.
 */
#include "BarStateSpace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using ::testing::DoubleNear;
using ::testing::ElementsAre;

TEST(BarStateSpace, LaysBeatsOneAfterAnother) {
  const BarStateSpace four(4, 1.0, 1.0, 0);
  EXPECT_EQ(four.num_states, 4u);
  EXPECT_THAT(four.state_positions, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(four.state_intervals, ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(four.first_states, ElementsAre(ElementsAre(0), ElementsAre(1), ElementsAre(2), ElementsAre(3)));
  EXPECT_THAT(four.last_states, ElementsAre(ElementsAre(0), ElementsAre(1), ElementsAre(2), ElementsAre(3)));

  // Intervals 2 and 3 give 2 + 3 = 5 states per beat, so two beats make 10. Within an interval of
  // n states the position rises by 1/n, which is why state 4 sits at 2/3 and state 5 starts beat
  // 1.
  const BarStateSpace two(2, 2.0, 3.0, 0);
  EXPECT_EQ(two.num_states, 10u);
  EXPECT_THAT(two.state_positions, ElementsAre(0, 0.5, 0, 1.0 / 3, 2.0 / 3, 1, 1.5, 1, 1 + 1.0 / 3, 1 + 2.0 / 3));
  EXPECT_THAT(two.state_intervals, ElementsAre(2, 2, 3, 3, 3, 2, 2, 3, 3, 3));
  EXPECT_THAT(two.first_states, ElementsAre(ElementsAre(0, 2), ElementsAre(5, 7)));
  EXPECT_THAT(two.last_states, ElementsAre(ElementsAre(1, 4), ElementsAre(6, 9)));
}

TEST(BarTransitionModel, OneStatePerBeatCyclesThroughTheBar) {
  const BarTransitionModel four(BarStateSpace(4, 1.0, 1.0, 0), {1, 1, 1, 1});
  EXPECT_THAT(four.pointers, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(four.prev_states, ElementsAre(3, 0, 1, 2));
  EXPECT_THAT(four.probabilities, ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(four.log_probabilities, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(four.state_space.num_beats, 4u);

  // With a single beat the bar's last state is also its first, so state 0 is its own predecessor.
  const BarTransitionModel one(BarStateSpace(1, 1.0, 1.0, 0), {1});
  EXPECT_THAT(one.pointers, ElementsAre(0, 1));
  EXPECT_THAT(one.prev_states, ElementsAre(0));
  EXPECT_THAT(one.probabilities, ElementsAre(1));
}

TEST(BarTransitionModel, TempoChangesOnlyAtBeatBoundaries) {
  const BarTransitionModel model(BarStateSpace(2, 2.0, 3.0, 0), {1, 1});
  // Destination by destination: 0 <- 6, 9; 1 <- 0; 2 <- 6, 9; 3 <- 2; 4 <- 3;
  // 5 <- 1, 4; 6 <- 5; 7 <- 1, 4; 8 <- 7; 9 <- 8.
  EXPECT_THAT(model.pointers, ElementsAre(0, 2, 3, 5, 6, 7, 9, 10, 12, 13, 14));
  EXPECT_THAT(model.prev_states, ElementsAre(6, 9, 0, 6, 9, 2, 3, 1, 4, 5, 1, 4, 7, 8));
  const auto near = [](double v) { return DoubleNear(v, 5e-11); };
  // The exits of a state sum to 1: state 6 goes to 0 with 0.6225 and to 2 with 0.3775. At lambda 1
  // their ratio is exp(-|3/2 - 1|) = 0.6065, and 1 / 1.6065 = 0.6225.
  EXPECT_THAT(model.probabilities,
              ElementsAre(near(0.6224593312), near(0.4174297935), 1, near(0.3775406688), near(0.5825702065), 1, 1,
                          near(0.6224593312), near(0.4174297935), 1, near(0.3775406688), near(0.5825702065), 1, 1));
}

TEST(BarTransitionModel, NeedsOneLambdaPerBeat) {
  try {
    BarTransitionModel(BarStateSpace(4, 1.0, 1.0, 0), {1, 1, 1});
    FAIL() << "accepted three lambdas for four beats";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transition_lambda size must match num_beats");
  }
}

TEST(BarTransitionModel, LambdaZeroKeepsTheTempo) {
  const BarTransitionModel model(BarStateSpace(2, 2.0, 3.0, 0), {0, 0});
  // Only 6 -> 0 (interval 2) and 9 -> 2 (interval 3) enter beat 0.
  EXPECT_EQ(model.pointers[1] - model.pointers[0], 1u);
  EXPECT_EQ(model.prev_states[model.pointers[0]], 6u);
  EXPECT_EQ(model.prev_states[model.pointers[2]], 9u);
}
