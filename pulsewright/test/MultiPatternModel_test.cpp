#include "MultiPatternModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {
std::shared_ptr<BarTransitionModel> bar(uint32_t beats, double min = 1.0, double max = 1.0) {
  return std::make_shared<BarTransitionModel>(BarStateSpace(beats, min, max, 0), std::vector<double>(beats, 1.0));
}

std::vector<double> outgoing_sums(const TransitionModel& model) {
  std::vector<double> sums(model.num_states(), 0.0);
  for (std::size_t k = 0; k < model.num_transitions(); ++k) sums[model.prev_states[k]] += model.probabilities[k];
  return sums;
}
}  // namespace

TEST(MultiPatternStateSpace, NumbersPatternsOneAfterAnother) {
  const MultiPatternStateSpace space({BarStateSpace(3, 1.0, 1.0, 0), BarStateSpace(4, 1.0, 1.0, 0)});
  EXPECT_EQ(space.num_patterns, 2u);
  EXPECT_EQ(space.num_states, 7u);
  EXPECT_THAT(space.state_positions, ElementsAre(0, 1, 2, 0, 1, 2, 3));
  EXPECT_THAT(space.state_intervals, ElementsAre(1, 1, 1, 1, 1, 1, 1));
  EXPECT_THAT(space.state_patterns, ElementsAre(0, 0, 0, 1, 1, 1, 1));
}

TEST(MultiPatternTransitionModel, StacksThePatterns) {
  const MultiPatternTransitionModel two({bar(3), bar(4)}, 0);
  EXPECT_THAT(two.pointers, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(two.prev_states, ElementsAre(2, 0, 1, 6, 3, 4, 5));
  EXPECT_THAT(two.probabilities, ElementsAre(1, 1, 1, 1, 1, 1, 1));

  const MultiPatternTransitionModel single({bar(4)}, 0.001);
  EXPECT_THAT(single.pointers, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(single.prev_states, ElementsAre(3, 0, 1, 2));
  EXPECT_THAT(single.probabilities, ElementsAre(1, 1, 1, 1));
  EXPECT_EQ(single.transition_models.size(), 1u);
  EXPECT_EQ(single.transition_prob, 0.001);
}

TEST(MultiPatternTransitionModel, PatternChangesAtBarBoundaries) {
  const MultiPatternTransitionModel two({bar(3), bar(4)}, 0.25);
  // Into 0 (start of the 3-beat bar) from its own end 2 and from 6; into 3
  // (start of the 4-beat bar) from 2 and its own end 6.
  EXPECT_THAT(two.pointers, ElementsAre(0, 2, 3, 4, 6, 7, 8, 9));
  EXPECT_THAT(two.prev_states, ElementsAre(2, 6, 0, 1, 2, 6, 3, 4, 5));
  EXPECT_THAT(two.probabilities, ElementsAre(0.75, 0.25, 1, 1, 0.25, 0.75, 1, 1, 1));

  // With three patterns the change is shared among the other two.
  const MultiPatternTransitionModel three({bar(2), bar(3), bar(4)}, 0.3);
  for (double sum : outgoing_sums(three)) EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_EQ(three.num_transitions(), 9u + 6u);

  // Patterns with tempo states: the only wrap of each bar is from the end of
  // its last interval to the start of its first.
  const MultiPatternTransitionModel tempo({bar(2, 2.0, 3.0), bar(3, 2.0, 3.0)}, 0.1);
  for (double sum : outgoing_sums(tempo)) EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(MultiPatternTransitionModel, Rejections) {
  try {
    MultiPatternTransitionModel({}, 0.1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Transition models cannot be empty.");
  }
  // A bar of 0 beats has no wrap to match the other pattern's.
  try {
    MultiPatternTransitionModel({bar(3), bar(0)}, 0.1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot add transition between patterns with different number of entering/exiting states.");
  }
}

TEST(MultiPatternTransitionModel, MakeDense) {
  const auto [states, sources, probabilities] =
      MultiPatternTransitionModel::make_dense({3, 0, 1, 2}, {0, 1, 2, 3, 4}, {1, 1, 1, 1});
  EXPECT_THAT(states, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(sources, ElementsAre(3, 0, 1, 2));
  EXPECT_THAT(probabilities, ElementsAre(1, 1, 1, 1));
  const auto empty = MultiPatternTransitionModel::make_dense({}, {0}, {});
  EXPECT_THAT(std::get<0>(empty), IsEmpty());
  EXPECT_THAT(std::get<1>(empty), IsEmpty());
  EXPECT_THAT(std::get<2>(empty), IsEmpty());
}
