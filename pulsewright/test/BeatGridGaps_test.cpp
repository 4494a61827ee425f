/*
 * Checks how a BeatProcessor repairs its beat list between two groups, before the first group and
 * after the last. Each table row builds regular groups and a list with stray beats, runs one
 * handler on the list in place, and compares the result with literal times. The same times are
 * then derived again from the interval formula, so literals and formula guard each other. New
 * beats are expected at the end of the list, not in time order, and the comparisons rely on that.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "BeatProcessor.h"
#include "Logger.h"

namespace {

// Beats are evenly spaced from start, so group_of(6.5, 0.5, 8) ends at 6.5 + 7 * 0.5 = 10.0, the
// left edge of the gaps below.
BeatGroup group_of(double start, double spacing, int count) {
  BeatGroup group{count, 60.0 / spacing, {}};
  for (int i = 0; i < count; ++i) group.beats.push_back({i, start + spacing * i, true, "peak"});
  return group;
}

std::vector<BeatInfo> list_of(const std::vector<double>& times) {
  std::vector<BeatInfo> beats;
  for (double t : times) beats.push_back({static_cast<int>(beats.size()), t, true, "peak"});
  return beats;
}

// The local interval as the gap filling defines it: the mean of the
// differences of beats [first, last).
double local(const BeatGroup& g, std::size_t first, std::size_t last) {
  double sum = 0.0;
  for (std::size_t k = first + 1; k < last; ++k) sum += g.beats[k].time - g.beats[k - 1].time;
  return sum / static_cast<double>(last - first - 1);
}

long long round_half_away(double x) { return static_cast<long long>(std::round(x)); }

// The size assertion leaves this helper before the loop can index past the shorter list. Order
// matters, since entries are compared position by position.
void expect_times(const std::vector<BeatInfo>& beats, const std::vector<double>& expected, const char* name) {
  ASSERT_EQ(beats.size(), expected.size()) << name;
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i].time, expected[i], 1e-9) << name << " " << i;
}

// The gap handlers get their beats as arguments, so an empty beat list and an empty envelope are
// enough here.
BeatProcessor processor() { return BeatProcessor({}, Eigen::VectorXd(), 44100, 441); }

TEST(BeatGridGaps, GroupGapIsDividedIntoEqualParts) {
  struct Case {
    const char* name;
    BeatGroup a, b;
    std::vector<double> before;  // the list the gap filling starts from
    std::vector<double> kept;    // what stays of it, in order
    std::vector<double> literal; // the appended beats as the worked example gives them
  };
  // In the first row the gap is 2.0 s and the interval 0.5 s, so n = 4 and three beats are added,
  // while the strays 10.3 and 11.7 go. In the second, 0.7 / 0.5 = 1.4 rounds to 1: nothing is
  // added, yet 10.4 is still removed.
  const std::vector<Case> cases = {
      {"four quarter parts", group_of(6.5, 0.5, 8), group_of(12.0, 0.5, 8), {9.5, 10.0, 10.3, 11.7, 12.0},
       {9.5, 10.0, 12.0}, {10.5, 11.0, 11.5}},
      {"a gap under one and a half intervals", group_of(6.5, 0.5, 8), group_of(10.7, 0.5, 8), {10.0, 10.4, 10.7},
       {10.0, 10.7}, {}},
      {"boundary within 1e-6 counts", group_of(6.5, 0.5, 8), group_of(12.0, 0.5, 8), {9.9999995, 12.0},
       {9.9999995, 12.0}, {10.5, 11.0, 11.5}},
      {"boundary 2e-6 away is added", group_of(6.5, 0.5, 8), group_of(12.0, 0.5, 8), {9.999998, 12.0},
       {9.999998, 12.0}, {10.0, 10.5, 11.0, 11.5}},
      {"a grid beat a rounding error past the boundary", group_of(6.5, 0.5, 8), group_of(12.0, 0.5, 8),
       {10.0 + 1e-12, 12.0}, {12.0}, {10.0, 10.5, 11.0, 11.5}},
  };
  for (const Case& c : cases) {
    BeatProcessor p = processor();
    std::vector<BeatInfo> beats = list_of(c.before);
    p.handleGroupGap(beats, c.a, c.b);
    // The appended beats by the formula: n = round(gap / mean of the two
    // local intervals), beats at i * gap / n + lastTime for i = 1 .. n - 1.
    const double last = c.a.beats.back().time;
    const double gap = c.b.beats.front().time - last;
    const long long n = round_half_away(gap / ((local(c.a, 0, 6) + local(c.b, 0, 6)) * 0.5));
    std::vector<double> expected = c.kept;
    // A literal list that starts at 10.0 marks the rows where the list has no beat close enough to
    // the group's last one, or loses it as a stray. That boundary beat is then appended ahead of
    // the divided ones.
    if (c.literal.size() > 0 && c.literal.front() == 10.0) expected.push_back(last);
    for (long long i = 1; i < n; ++i) expected.push_back(static_cast<double>(i) * (gap / static_cast<double>(n)) + last);
    expect_times(beats, expected, c.name);
    // Guards the indexing below, which takes the added beats to start right after the kept ones.
    ASSERT_EQ(beats.size(), c.kept.size() + c.literal.size()) << c.name;
    for (std::size_t i = 0; i < c.literal.size(); ++i) {
      const BeatInfo& added = beats[c.kept.size() + i];
      EXPECT_NEAR(added.time, c.literal[i], 1e-9) << c.name;
      EXPECT_EQ(added.label, "realigned");
      EXPECT_TRUE(added.isAligned);
      // Numbering goes on from the length of the list after the strays are removed, so it follows
      // list position and not time.
      EXPECT_EQ(added.index, static_cast<int>(c.kept.size() + i));
    }
  }
}

TEST(BeatGridGaps, UnstableTempoSkipsTheGap) {
  BeatProcessor p = processor();
  // The flag is set by hand because process(), which works out the tempo stability, is not run
  // here.
  p.stableBPM = false;
  std::vector<BeatInfo> beats = list_of({10.0, 10.3, 12.0});
  // The logging switch is shared by the whole test program, so its value is saved and put back. It
  // must be on before the handler runs, or there is no message to capture.
  const bool console = Logger::enableConsoleLogging;
  Logger::enableConsoleLogging = true;
  testing::internal::CaptureStdout();
  p.handleGroupGap(beats, group_of(6.5, 0.5, 8), group_of(12.0, 0.5, 8));
  const std::string out = testing::internal::GetCapturedStdout();
  Logger::enableConsoleLogging = console;
  EXPECT_NE(out.find("Skipping gap processing - Empty groups or unstable BPM"), std::string::npos);
  // 10.3 lies inside the gap and still stays: skipping means that nothing is removed either.
  expect_times(beats, {10.0, 10.3, 12.0}, "unstable");
}

TEST(BeatGridGaps, HeadCountsBackFromTheFirstGroup) {
  struct Case {
    const char* name;
    BeatGroup first;
    std::vector<double> before, expected;
  };
  // From 1.3 s, 1.3 / 0.5 = 2.6 rounds to 3 steps: 0.8, 0.3 and -0.2, of which the last is
  // dropped. Beats before the group, 0.1 and 0.9, are removed. From 1.0 s the second step lands on
  // 0 and is left out, since a beat must lie above 0.
  const std::vector<Case> cases = {
      {"first group at 1.3 s", group_of(1.3, 0.5, 8), {0.1, 0.9, 1.3, 1.8}, {1.3, 1.8, 0.8, 0.3}},
      {"first group at 0", group_of(0.0, 0.5, 8), {0.0, 0.5}, {0.0, 0.5}},
      {"first group at 1.0 s: no beat at 0", group_of(1.0, 0.5, 8), {1.0}, {1.0, 0.5}},
  };
  for (const Case& c : cases) {
    BeatProcessor p = processor();
    std::vector<BeatInfo> beats = list_of(c.before);
    p.handleHeadGap(beats, c.first);
    expect_times(beats, c.expected, c.name);
    // By the formula: n = round(firstTime / m), beats at firstTime - i * m.
    const double first = c.first.beats.front().time;
    // A group that starts at 0 leaves no head to fill, so there is no formula to check.
    if (first > 0) {
      const double m = local(c.first, 0, 6);
      std::vector<double> formula;
      for (long long i = 1; i <= round_half_away(first / m); ++i)
        if (first - static_cast<double>(i) * m > 0) formula.push_back(first - static_cast<double>(i) * m);
      ASSERT_GE(beats.size(), formula.size());
      // Compares only the end of the list, where the added beats stand in falling time order.
      for (std::size_t i = 0; i < formula.size(); ++i)
        EXPECT_NEAR(beats[beats.size() - formula.size() + i].time, formula[i], 1e-9) << c.name;
    }
  }
}

TEST(BeatGridGaps, TailCountsOnFromTheLastGroup) {
  struct Case {
    const char* name;
    BeatGroup last;
    double duration;
    std::vector<double> before, expected;
  };
  // Up to 101.2 s, 1.2 / 0.5 = 2.4 rounds to 2 steps, 100.5 and 101.0. With a duration of 101.0
  // the second step is not below the end and is dropped. When the duration equals the last beat
  // nothing changes, and even 100.3 stays.
  const std::vector<Case> cases = {
      {"to 101.2 s", group_of(96.5, 0.5, 8), 101.2, {99.5, 100.0, 100.2, 101.1}, {99.5, 100.0, 100.5, 101.0}},
      {"a candidate on the duration is left out", group_of(96.5, 0.5, 8), 101.0, {100.0}, {100.0, 100.5}},
      {"duration at the last beat", group_of(96.5, 0.5, 8), 100.0, {100.0, 100.3}, {100.0, 100.3}},
      {"the group's last grid beat a rounding error late", group_of(96.5, 0.5, 8), 101.2, {99.5, 100.0 + 1e-12},
       {99.5, 100.0, 100.5, 101.0}},
  };
  for (const Case& c : cases) {
    BeatProcessor p = processor();
    std::vector<BeatInfo> beats = list_of(c.before);
    p.handleTailGap(beats, c.last, c.duration);
    expect_times(beats, c.expected, c.name);
    const double last = c.last.beats.back().time;
    // The seven-beat window needs a group of at least seven beats, because the unsigned size minus
    // 7 would wrap around otherwise. The groups here have eight.
    if (c.duration > last) {
      // By the formula: m over the last seven beats, n = round((duration -
      // lastTime) / m), beats at i * m + lastTime below the duration.
      const double m = local(c.last, c.last.beats.size() - 7, c.last.beats.size());
      std::vector<double> formula;
      for (long long i = 1; i <= round_half_away((c.duration - last) / m); ++i)
        if (static_cast<double>(i) * m + last < c.duration) formula.push_back(static_cast<double>(i) * m + last);
      ASSERT_GE(beats.size(), formula.size());
      for (std::size_t i = 0; i < formula.size(); ++i)
        EXPECT_NEAR(beats[beats.size() - formula.size() + i].time, formula[i], 1e-9) << c.name;
    }
  }
}

}  // namespace
