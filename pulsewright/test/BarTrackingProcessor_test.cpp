/*
 * Checks the decoding of (time, activation) beats into (time, number in bar) pairs, where number 1
 * is the downbeat. The tracker scores each activation with two densities, downbeat and no
 * downbeat, and decoding looks for the best-scoring path through the bar states. A non-empty
 * result has one entry more than its input: the last beat's time again, with the number that would
 * come next.
 */
#include "BarTrackingProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

using Numbered = std::vector<std::pair<double, uint32_t>>;

// The tracker as the beat pipeline builds it.
BarTrackingProcessor example_tracker() { return BarTrackingProcessor({4}, 4.0, 0.001); }

// Beats every half second; the bar starts at `first_downbeat` and every
// `bar_length` beats after it, with some noise on every activation.
std::vector<std::pair<double, double>> accented_beats(std::size_t count, uint32_t bar_length,
                                                      std::size_t first_downbeat, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(0.0, 0.15);
  std::vector<std::pair<double, double>> beats;
  for (std::size_t i = 0; i < count; ++i) {
    // The bound is tested first because the subtraction is unsigned and would wrap for beats
    // before the first downbeat.
    const bool downbeat = i >= first_downbeat && (i - first_downbeat) % bar_length == 0;
    // Accents fall between 0.7 and 0.85 and other beats between 0.05 and 0.2, so the noise cannot
    // make the two overlap.
    beats.emplace_back(0.5 * static_cast<double>(i), (downbeat ? 0.7 : 0.05) + noise(random));
  }
  return beats;
}

}  // namespace

TEST(BarTrackingObservationModel, StartOfBarStates) {
  const BarTrackingProcessor tracker = example_tracker();
  // Column 1 holds the downbeat density and column 0 the other, so only state 0 points to 1. The
  // other density is (1 - a) / 3 here: an activation of 0.25 gives 0.75 / 3 = 0.25, the same in
  // both columns.
  EXPECT_THAT(tracker.observation_model->pointers, ElementsAre(1, 0, 0, 0));
  EXPECT_THAT(tracker.observation_model->log_densities(std::vector<double>{0.25}),
              ElementsAre(ElementsAre(std::log(0.25), std::log(0.25))));
  // A density of 0 is held at the floor, since log(0) would be minus infinity.
  const double floor_log = std::log(kDensityFloor);
  EXPECT_THAT(tracker.observation_model->log_densities(std::vector<double>{1.0, 0.0}),
              ElementsAre(ElementsAre(floor_log, 0.0), ElementsAre(std::log(1.0 / 3), floor_log)));
}

TEST(BarTrackingProcessor, WorkedExamples) {
  const BarTrackingProcessor tracker = example_tracker();
  struct Case {
    std::vector<std::pair<double, double>> beats;
    Numbered want;
  };
  std::vector<std::pair<double, double>> eight;
  // The accents are on beats 1 and 5, so beat 0 has to come out as the fourth beat of a bar that
  // began before the input.
  for (int i = 0; i < 8; ++i) eight.emplace_back(0.5 * i, i == 1 || i == 5 ? 0.9 : 0.1);
  const std::vector<Case> cases = {
      {eight, {{0.0, 4}, {0.5, 1}, {1.0, 2}, {1.5, 3}, {2.0, 4}, {2.5, 1}, {3.0, 2}, {3.5, 3}, {3.5, 4}}},
      {{{1.0, 0.9}}, {{1.0, 1}, {1.0, 2}}},
      // Three states score the same; the lowest wins.
      {{{1.0, 0.1}}, {{1.0, 2}, {1.0, 3}}},
      {{{1.0, 1.0}, {1.5, 0.0}}, {{1.0, 1}, {1.5, 2}, {1.5, 3}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(tracker.process(c.beats), ElementsAreArray(c.want));
    // Decoding changes nothing in the tracker.
    EXPECT_THAT(tracker.process(c.beats), ElementsAreArray(c.want));
  }
}

TEST(BarTrackingProcessor, FourFourBarsCycleFromTheAccent) {
  const BarTrackingProcessor tracker = example_tracker();
  for (std::size_t first : {0u, 1u, 2u, 3u}) {
    const auto beats = accented_beats(64, 4, first, 40 + static_cast<uint32_t>(first));
    const Numbered numbered = tracker.process(beats);
    ASSERT_EQ(numbered.size(), beats.size() + 1);
    for (std::size_t i = 0; i < beats.size(); ++i) {
      // Adding 4 before subtracting keeps the unsigned value from wrapping: with first = 1, beat 0
      // gives (0 + 4 - 1) % 4 + 1 = 4.
      const uint32_t want = static_cast<uint32_t>((i + 4 - first) % 4) + 1;
      EXPECT_THAT(numbered[i], Pair(beats[i].first, want)) << "beat " << i << ", first downbeat " << first;
    }
    EXPECT_EQ(numbered.back().first, beats.back().first);
    EXPECT_EQ(numbered.back().second, numbered[beats.size() - 1].second % 4 + 1);
  }
}

TEST(BarTrackingProcessor, SaturatedActivationsKeepTheBars) {
  auto beats = accented_beats(32, 4, 0, 9);
  // Exact ones and zeros put one of the two densities on the floor at each beat, the extreme case
  // for the path scores.
  for (std::size_t i = 0; i < beats.size(); ++i) beats[i].second = i % 4 == 0 ? 1.0 : 0.0;
  const Numbered numbered = example_tracker().process(beats);
  ASSERT_EQ(numbered.size(), 33u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(numbered[i].second, i % 4 + 1);
}

TEST(BarTrackingProcessor, ChoosesTheBarLengthThatFits) {
  const BarTrackingProcessor tracker({3, 4}, 4.0, 0.001);
  // At one state per beat, the two bar lengths together take 3 + 4 = 7 states.
  EXPECT_EQ(tracker.state_space->num_states, 7u);
  for (uint32_t length : {3u, 4u}) {
    const auto beats = accented_beats(48, length, 1, length);
    const Numbered numbered = tracker.process(beats);
    ASSERT_EQ(numbered.size(), beats.size() + 1);
    for (std::size_t i = 0; i < beats.size(); ++i) {
      EXPECT_EQ(numbered[i].second, (i + length - 1) % length + 1) << length << " beats, beat " << i;
    }
  }
}

TEST(BarTrackingProcessor, NoBarLengthsIsRejected) {
  EXPECT_THROW(BarTrackingProcessor({}, 4.0, 0.001), std::invalid_argument);
}
