/*
 * Exercises tempo estimation, gap filling and realignment of grouped beats, with hand-worked
 * times. A tempo is settled per group, and where neighbours disagree it stays NaN. Realignment
 * then bridges each gap with evenly spaced beats, or with the strong records when no tempo is
 * usable. It returns two lists: the core from the first group to the last, and an extended one
 * that also reaches toward 0 and the last record. Odd tempi such as zero, infinite or negative
 * ones must end quickly and add next to nothing.
 */
#include "BeatRealignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BeatAnalysis.h"

namespace {

using Mixloom::BeatInfo2;
using Mixloom::BeatRealignment;
using Group = std::vector<BeatInfo2>;

// Beat i is computed as start + spacing * i. Spacing may be 0 or negative, which later cases use
// to force infinite and negative tempi.
Group evenly(double start, double spacing, int count, bool strong = true) {
  Group group;
  for (int i = 0; i < count; ++i) group.push_back({start + spacing * i, strong, false, 0.9, 1.2});
  return group;
}

// Copies the vector so that results can be compared with plain lists; an empty vector gives an
// empty list.
std::vector<double> values_of(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

void expect_near(const std::vector<double>& actual, const std::vector<double>& expected, const char* name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << name << " " << i;
}

// The correction chain and the realignment fill gaps the same way, except
// that the realignment takes only values below the end.
TEST(BeatRealignment, FillBeatGapOfBothChains) {
  struct Case {
    double start, end, bpm;
    std::vector<double> correction, realignment;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // At 120 BPM, 0.75 s is 1.5 intervals and rounds to 2 parts of 0.375 s, so the spacing follows
  // the gap and not the tempo. 0.2 s rounds to 0 and gives nothing. At -120 BPM the correction
  // counts down to 10.0, while the realignment returns nothing, as no value lies below the end.
  const std::vector<Case> cases = {
      {10.0, 12.0, 120, {10.5, 11.0, 11.5}, {10.5, 11.0, 11.5}},
      {10.0, 10.75, 120, {10.375}, {10.375}},
      {10.0, 10.2, 120, {}, {}},
      {12.0, 10.0, -120, {11.5, 11.0, 10.5, 10.0}, {}},
      {10.0, 12.0, std::nan(""), {}, {}},
      {10.0, 12.0, 0.0, {}, {}},   // no tempo
      {10.0, 12.0, inf, {}, {}},   // an interval of 0
      {10.0, 12.0, 1e12, {}, {}},  // more beats than any track holds
  };
  const BeatRealignment realignment;
  for (const Case& c : cases) {
    expect_near(Mixloom::BeatAnalysis::fillBeatGap(c.start, c.end, c.bpm), c.correction, "correction");
    expect_near(realignment.fill_beat_gap(c.start, c.end, c.bpm), c.realignment, "realignment");
  }
}

TEST(BeatRealignment, GroupTempiSettleOnlyWhenNeighboursAgree) {
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::vector<double> expected;  // NaN where unsettled
  };
  const double nan = std::nan("");
  // The first eight beats are 0.5 s apart and the last eight 0.502 s. An average over the whole
  // group would give about 119.7 BPM, so the expected 120 shows that only the opening beats count
  // for the first group.
  Group drifting = evenly(0.0, 0.5, 8);
  for (const BeatInfo2& beat : evenly(4.0, 0.502, 12)) drifting.push_back(beat);
  // The outer groups keep a tempo of their own, and the middle one depends on agreement: 120 and
  // 121.5 are close enough to be averaged to 120.75, while 120 and 240 are not and give NaN. One
  // record has no interval, hence no tempo.
  const std::vector<Case> cases = {
      {"120, 120 against 240, 240", {evenly(0, 0.5, 10), evenly(10, 0.5, 10), evenly(20, 0.25, 10)}, {120, nan, 240}},
      {"the first eight and the last eight",
       {drifting, evenly(30, 0.502, 10)},
       {60.0 / (3.5 / 7), 60.0 / 0.502}},
      {"120 and 121.5 meet at 120.75",
       {evenly(0, 0.5, 10), evenly(10, 0.5, 10), evenly(20, 60.0 / 121.5, 10)},
       {120, 120.75, 121.5}},
      {"a single group", {evenly(1, 0.5, 20)}, {120}},
      {"a group of one record", {evenly(1, 0.5, 1)}, {nan}},
  };
  const BeatRealignment realignment;
  for (const Case& c : cases) {
    const std::vector<double> tempi = values_of(realignment.calculate_group_bpms(c.groups));
    ASSERT_EQ(tempi.size(), c.expected.size()) << c.name;
    for (std::size_t j = 0; j < tempi.size(); ++j) {
      // NaN never equals itself, so unsettled groups need their own check.
      if (std::isnan(c.expected[j]))
        EXPECT_TRUE(std::isnan(tempi[j])) << c.name << " " << j;
      else
        EXPECT_NEAR(tempi[j], c.expected[j], 1e-9) << c.name << " " << j;
    }
  }
}

TEST(BeatRealignment, RealignBridgesGapsAndExtendsToBothEnds) {
  const BeatRealignment realignment;
  // One group 1.0 .. 3.0 at 120 BPM; records reach 4.2 s.
  Group group = evenly(1.0, 0.5, 5);
  std::vector<BeatInfo2> beats = group;
  beats.push_back({3.7, false, false, 0.1, 0.1});
  // The last record sets how far the tail may go: 3.5 and 4.0 lie below 4.2 and are added, 4.5 is
  // not. The weak records at 3.7 and 4.2 do not enter either list.
  beats.push_back({4.2, false, false, 0.1, 0.1});
  auto [extended, core] = realignment.realign_beats(beats, {group});
  // The head stops at 0.5, because the next step back would be 0 and is left out.
  expect_near(values_of(extended), {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0}, "single group, extended");
  expect_near(values_of(core), {1.0, 1.5, 2.0, 2.5, 3.0}, "single group, core");

  // Three groups; the middle one disagrees with the last, so the gap before
  // it takes the strong beats there, border beats included, and no weak one.
  Group first = evenly(0.0, 0.5, 10);       // 0 .. 4.5
  Group middle = evenly(6.0, 0.5, 10);      // 6 .. 10.5
  Group last = evenly(12.0, 0.25, 10);      // 12 .. 14.25
  std::vector<BeatInfo2> all = first;
  all.push_back({5.1, true, false, 0.9, 1.2});
  all.push_back({5.5, false, false, 0.1, 0.1});
  all.insert(all.end(), middle.begin(), middle.end());
  all.insert(all.end(), last.begin(), last.end());
  // This weak record only moves the end of the track to 14.9, which leaves room for two more beats
  // at 0.25 s spacing.
  all.push_back({14.9, false, false, 0.1, 0.1});
  auto [wide, inner] = realignment.realign_beats(all, {first, middle, last});
  std::vector<double> expected_core;
  for (const BeatInfo2& b : first) expected_core.push_back(b.time);
  expected_core.push_back(5.1);
  for (const BeatInfo2& b : middle) expected_core.push_back(b.time);
  for (double t : {10.5 + 0.25 * 1, 10.5 + 0.25 * 2, 10.5 + 0.25 * 3, 10.5 + 0.25 * 4, 10.5 + 0.25 * 5})
    expected_core.push_back(t);  // the gap 10.5 .. 12.0 at the last group's 240 BPM
  for (const BeatInfo2& b : last) expected_core.push_back(b.time);
  expect_near(values_of(inner), expected_core, "three groups, core");
  // The first group starts at 0, so nothing goes in front and the extended list differs from the
  // core only by its tail.
  std::vector<double> expected_wide = expected_core;
  expected_wide.push_back(14.5);
  expected_wide.push_back(14.75);
  expect_near(values_of(wide), expected_wide, "three groups, extended");
}

TEST(BeatRealignment, RealignWithoutGroupsOrWithoutUsableTempo) {
  const BeatRealignment realignment;
  const std::vector<BeatInfo2> beats = {{2.0, true, false, 0, 0}, {1.0, false, false, 0, 0}};
  auto [extended, core] = realignment.realign_beats(beats, {});
  // With no groups both lists hold the record times as given, weak beats and unsorted order
  // included.
  EXPECT_EQ(values_of(extended), (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(values_of(core), (std::vector<double>{2.0, 1.0}));

  // Coinciding and falling times give infinite and negative tempi: the leads
  // add their start value at most, and nothing hangs.
  const std::vector<Group> cases = {evenly(2.0, 0.0, 4), evenly(3.0, -0.5, 4), evenly(2.0, 0.5, 1)};
  for (const Group& group : cases) {
    std::vector<BeatInfo2> records = group;
    // A late record leaves nearly the whole tail open, so a step of zero or a negative one would
    // have space to run on without end.
    records.push_back({9.0, false, false, 0, 0});
    auto [lead, grid] = realignment.realign_beats(records, {group});
    // For the falling group 3.0, 2.5, 2.0, 1.5 the smallest time is its last, so 1.5 is expected
    // in front.
    EXPECT_EQ(lead[0], std::min(group.front().time, group.back().time));
    EXPECT_LE(lead.size(), grid.size() + 1);
  }
}

TEST(BeatRealignment, BestLinearFit) {
  const BeatRealignment realignment;
  std::vector<double> times;
  for (int i = 0; i <= 20; ++i) times.push_back(0.5 * i);
  // The beats are exactly 0.5 s apart, so a search started slightly above or below must settle on
  // 120 BPM.
  EXPECT_NEAR(realignment.calculate_best_linear_fit(times, 120.3, true), 120.0, 0.01);
  EXPECT_NEAR(realignment.calculate_best_linear_fit(times, 119.6, false), 120.0, 0.01);
  // With no times, or none above 0, there is nothing to fit and the starting tempo comes back
  // unchanged.
  EXPECT_EQ(realignment.calculate_best_linear_fit({}, 97.0, true), 97.0);
  EXPECT_EQ(realignment.calculate_best_linear_fit({-1.0, 0.0}, 97.0, false), 97.0);
  // Tempi of 0 and below are not tried.
  const double slow = realignment.calculate_best_linear_fit(times, 0.5, true);
  EXPECT_GT(slow, 0.0);
  // The search stays near its start: from 0.5 it may rise by 1 at most, although the beats
  // themselves run at 120 BPM.
  EXPECT_LE(slow, 1.5);
}

}  // namespace
