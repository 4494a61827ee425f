/*
 * Checks the building blocks of beat correction on small hand-made envelopes and beat lists. One
 * set of tests covers reading onsets, peaks and amplitudes around a beat's time; the other covers
 * finding runs of plain beats, picking windows without them, and smoothing times. Beats are held
 * by shared pointer, so a call that changes a beat changes it for each list that holds it. Spikes
 * placed one frame outside a window prove where the window ends.
 */
#include "BeatAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace {

using Mixloom::Beat;
using Mixloom::BeatAnalysis;
using Mixloom::BeatList;

// At 44100 / 441 = 100 envelope frames per second, frame n lies at n / 100 s, so the frame numbers
// below read directly as hundredths of a second.
constexpr int kRate = 44100;
constexpr int kHop = 441;

// One beat per letter: B plain ("beat"), P "peak", R "realigned", T "tail";
// times 0.5 s apart.
BeatList beats_of(const std::string& pattern) {
  // The lookup uses at(), so a letter outside the table throws instead of quietly making a beat of
  // another type.
  static const std::map<char, std::string> types = {{'B', "beat"}, {'P', "peak"}, {'R', "realigned"}, {'T', "tail"}};
  BeatList beats;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    beats.push_back(std::make_shared<Beat>(0.5 * i, 0.5 * i, types.at(pattern[i])));
  return beats;
}

// Maps the beats of `part` to their indices in `list`. The search compares shared pointers, not
// times, so it also proves that the very same objects came back; a beat that is not in the list
// shows up as list.size().
std::vector<std::size_t> positions(const BeatList& list, const BeatList& part) {
  std::vector<std::size_t> result;
  for (const auto& beat : part) result.push_back(std::find(list.begin(), list.end(), beat) - list.begin());
  return result;
}

TEST(BeatRecord, NegativeTimeTakesTheInitialTime) {
  const Beat made(2.5, -1.0, "beat");
  EXPECT_EQ(made.time, 2.5);
  EXPECT_EQ(made.initialTime, 2.5);
  // Zero is a valid time and is kept; only a negative one is replaced.
  EXPECT_EQ(Beat(2.5, 0.0, "tail").time, 0.0);
  EXPECT_TRUE(made.peaks.empty());
  EXPECT_EQ(made.onsetValue, 0.0);
}

TEST(BeatPeaks, SearchWindowReachesAnEighthOfTheNeighbourDistance) {
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(200);
  envelope[11] = 9.0;  // just before the window 12..27
  envelope[28] = 9.0;  // just after it
  envelope[12] = 5.0;  // two equal largest values: the earlier frame wins
  envelope[27] = 5.0;
  BeatList beats = {std::make_shared<Beat>(0.2, 0.2, "beat"), std::make_shared<Beat>(0.7, 0.7, "beat")};
  BeatAnalysis::findBeatPeaks(beats, kRate, envelope, kHop, 50.0, 50.0, 0.0005);
  EXPECT_EQ(beats[0]->onsetValue, 5.0);
  // Frame 12 is 0.12 s. Had the later of the equal values won, this would be 0.27.
  EXPECT_DOUBLE_EQ(beats[0]->onsetTime, 0.12);
}

TEST(BeatPeaks, PeaksComeFromTheTenFramesAroundTheBeat) {
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(300);
  envelope[94] = 2.0;  // outside frames 95..104
  envelope[105] = 2.0;
  envelope[95] = 0.3;  // the segment's ends
  envelope[104] = 0.3;
  envelope[96] = 0.8;
  envelope[103] = 0.6;
  BeatList beats = {std::make_shared<Beat>(1.0, 1.0, "beat")};
  BeatAnalysis::findBeatPeaks(beats, kRate, envelope, kHop, 50.0, 50.0, 0.0005);
  ASSERT_EQ(beats[0]->peaks.size(), 2u);
  const Mixloom::PeakRange& first = beats[0]->peaks[0];
  // The time fields reach 3 ms to either side of the peak, whatever the frame rate.
  EXPECT_DOUBLE_EQ(first.startTime, 0.96 - 0.003);
  EXPECT_DOUBLE_EQ(first.endTime, 0.96 + 0.003);
  // The frame fields reach out by whole frames per millisecond. Here that is 44.1 / 441 = 0.1, cut
  // to 0, so both stay on the peak itself.
  EXPECT_EQ(first.startFrame, 96);
  EXPECT_EQ(first.endFrame, 96);
  EXPECT_EQ(first.value, 0.8);
  EXPECT_EQ(beats[0]->peaks[1].startFrame, 103);
  EXPECT_EQ(beats[0]->time, 1.0);
  EXPECT_EQ(beats[0]->type, "beat");
}

TEST(BeatPeaks, FrameFieldsReachWholeFramesPerMillisecond) {
  // Hop 22 at 44100: p = 2.0045 frames per millisecond, so w = 2. A beat at
  // 0.1 s is frame 200 and its stretch runs from frame 99 to 299.
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(1000);
  envelope[250] = 1.0;
  envelope[320] = 1.0;  // past the stretch
  BeatList beats = {std::make_shared<Beat>(0.1, 0.1, "beat")};
  BeatAnalysis::findBeatPeaks(beats, kRate, envelope, 22, 50.0, 50.0, 0.0005);
  ASSERT_EQ(beats[0]->peaks.size(), 1u);
  // About 2004.5 frames per second. The times come from this unrounded rate, while the frame
  // fields use the whole number 2: 250 - 2 = 248 and 250 + 2 = 252.
  const double framesPerSecond = 1000.0 * (kRate / 1000.0) / 22;
  EXPECT_EQ(beats[0]->peaks[0].startFrame, 248);
  EXPECT_EQ(beats[0]->peaks[0].endFrame, 252);
  EXPECT_DOUBLE_EQ(beats[0]->peaks[0].startTime, 250 / framesPerSecond - 0.003);
  EXPECT_DOUBLE_EQ(beats[0]->peaks[0].endTime, 250 / framesPerSecond + 0.003);
}

TEST(BeatPeaks, ThresholdAndProminenceDecideWhetherPeaksAreReplaced) {
  struct Case {
    const char* name;
    double peak_value;
    std::size_t expected_peaks;
    double expected_value;  // of the first record; -1 is the earlier one
  };
  const std::vector<Case> cases = {
      {"below the threshold: unchanged", 0.0004, 1, -1.0},
      {"no prominence above 0.1: emptied", 0.05, 0, 0.0},
      {"a clear peak: replaced", 0.5, 1, 0.5},
  };
  for (const Case& c : cases) {
    Eigen::VectorXd envelope = Eigen::VectorXd::Zero(300);
    envelope[100] = c.peak_value;
    BeatList beats = {std::make_shared<Beat>(1.0, 1.0, "beat")};
    // The earlier record is -1 throughout, so a surviving one can't be mistaken for a new one. The
    // middle case passes the threshold of 0.0005 and so clears the list, but then finds nothing to
    // put in it.
    beats[0]->peaks.push_back({-1.0, -1.0, -1, -1, -1.0});
    BeatAnalysis::findBeatPeaks(beats, kRate, envelope, kHop, 50.0, 50.0, 0.0005);
    ASSERT_EQ(beats[0]->peaks.size(), c.expected_peaks) << c.name;
    if (c.expected_peaks > 0) {
      EXPECT_EQ(beats[0]->peaks[0].value, c.expected_value) << c.name;
    }
  }
}

TEST(BeatPeaks, BeatPastTheEnvelopeGetsNoOnsetAndKeepsItsPeaks) {
  const Eigen::VectorXd envelope = Eigen::VectorXd::Constant(100, 0.7);
  // The beat at 3 s lies past both envelopes, one of 100 frames (1 s) and one empty. The onset of
  // 4.0 set beforehand must be reset to 0, while the earlier peak record stays.
  for (const Eigen::VectorXd& env : {envelope, Eigen::VectorXd()}) {
    BeatList beats = {std::make_shared<Beat>(3.0, 3.0, "beat")};
    beats[0]->peaks.push_back({1.0, 1.0, 1, 1, 1.0});
    beats[0]->onsetValue = 4.0;
    BeatAnalysis::findBeatPeaks(beats, kRate, env, kHop, 50.0, 50.0, 0.0005);
    EXPECT_EQ(beats[0]->onsetValue, 0.0);
    EXPECT_EQ(beats[0]->onsetTime, 3.0);
    EXPECT_EQ(beats[0]->peaks.size(), 1u);
  }
}

TEST(BeatPeaks, WindowQueries) {
  Eigen::VectorXd audio = Eigen::VectorXd::Zero(44100);
  // The sample is negative and the expected result positive: the window's largest absolute value
  // is returned. Half of 5 ms is 110 whole samples, so the window holds 110 + 1 + 110 = 221.
  audio[1000 - 110] = -0.9;  // inside the 221-sample window around sample 1000
  audio[1000 + 111] = 1.0;   // just outside it
  EXPECT_EQ(BeatAnalysis::getAmpAtTime(1000.0 / kRate, audio, kRate, 5.0), 0.9);
  EXPECT_EQ(BeatAnalysis::getAmpAtTime(0.0, audio, kRate, 5.0), 0.0);
  EXPECT_EQ(BeatAnalysis::getAmpAtTime(2.0, audio, kRate, 5.0), 0.0);

  // A background of -2 shows that the score is a signed maximum that does not start from 0: the
  // best value in the window is -0.9.
  Eigen::VectorXd envelope = Eigen::VectorXd::Constant(300, -2.0);
  envelope[95] = -0.9;
  envelope[94] = 3.0;  // outside the 11 frames 95..105
  envelope[106] = 3.0;
  EXPECT_EQ(BeatAnalysis::getScoreAtTime(1.0, kRate, envelope, kHop, 100.0), -0.9);
  envelope[6] = 1.5;
  envelope[7] = 5.0;
  // The beat is on frame 1, so the five frames before it are cut off at 0 and the five after it
  // end at 6.
  EXPECT_EQ(BeatAnalysis::getScoreAtTime(0.01, kRate, envelope, kHop, 100.0), 1.5);  // frames 0..6
  EXPECT_EQ(BeatAnalysis::getScoreAtTime(10.0, kRate, envelope, kHop, 100.0), 0.0);
}

TEST(BeatGroups, FindGroupsTakesRunsWithEnoughSettledNeighbours) {
  struct Case {
    const char* pattern;
    int max_run, min_neighbours;
    std::vector<std::vector<std::size_t>> runs, before, after;
  };
  // A run of B counts only if it is no longer than max_run and has at least min_neighbours other
  // beats on both sides. The minimum is not a cap: the first case asks for one neighbour and gets
  // both. In the last case beats 3 and 4 follow one run and precede the next, so they appear in
  // both groups. With a minimum of 0, a run at the edge has an empty side.
  const std::vector<Case> cases = {
      {"PPBPP", 1, 1, {{2}}, {{0, 1}}, {{3, 4}}},
      {"PBBP", 1, 1, {}, {}, {}},
      {"PPBBBPP", 3, 2, {{2, 3, 4}}, {{0, 1}}, {{5, 6}}},
      {"PPBBBBPP", 3, 2, {}, {}, {}},
      {"BPP", 1, 1, {}, {}, {}},
      {"BPP", 1, 0, {{0}}, {{}}, {{1, 2}}},
      {"RPBTPBP", 1, 1, {{2}, {5}}, {{0, 1}, {3, 4}}, {{3, 4}, {6}}},
  };
  for (const Case& c : cases) {
    const BeatList beats = beats_of(c.pattern);
    const auto groups = BeatAnalysis::findGroups(beats, c.max_run, c.min_neighbours);
    ASSERT_EQ(groups.size(), c.runs.size()) << c.pattern;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(positions(beats, groups[g].beats), c.runs[g]) << c.pattern;
      EXPECT_EQ(positions(beats, groups[g].before), c.before[g]) << c.pattern;
      EXPECT_EQ(positions(beats, groups[g].after), c.after[g]) << c.pattern;
    }
  }
}

TEST(BeatGroups, GroupsShareTheirBeatsWithTheList) {
  const BeatList beats = beats_of("PPBPP");
  const auto groups = BeatAnalysis::findGroups(beats, 1, 1);
  groups[0].beats[0]->time = 42.0;
  EXPECT_EQ(beats[2]->time, 42.0);
}

TEST(BeatGroups, NonstandardWindowsNeedNoPlainBeatAndHalfPeaks) {
  struct Case {
    const char* pattern;
    std::vector<std::size_t> first, last;
  };
  // A window is eight beats in a row without a B, at least four of them P. The first case just
  // meets this with four P and four R, while three P fail. First and last are the earliest and
  // latest such windows and may be the same one; seven beats are too few for any.
  const std::vector<Case> cases = {
      {"BBBBPPPPRRRRBBBBBBBB", {4, 5, 6, 7, 8, 9, 10, 11}, {4, 5, 6, 7, 8, 9, 10, 11}},
      {"PPPRRRRR", {}, {}},
      {"PPPPRRRRPBPPPPPPPPP", {0, 1, 2, 3, 4, 5, 6, 7}, {11, 12, 13, 14, 15, 16, 17, 18}},
      {"PPPPPPP", {}, {}},
  };
  for (const Case& c : cases) {
    const BeatList beats = beats_of(c.pattern);
    const auto windows = BeatAnalysis::findNonstandardBeatGroups(beats, 8);
    EXPECT_EQ(positions(beats, windows.first), c.first) << c.pattern;
    EXPECT_EQ(positions(beats, windows.second), c.last) << c.pattern;
  }
}

TEST(BeatGroups, SmoothingStopsAtTheShiftLimit) {
  BeatList beats;
  for (double t : {0.0, 0.5, 1.1, 1.5}) beats.push_back(std::make_shared<Beat>(t, t, "peak"));
  BeatList once = beats_of("PPPP");
  for (std::size_t i = 0; i < 4; ++i) once[i]->time = beats[i]->time;
  // One pass moves each inner beat by the step of 0.001 towards the midpoint of its neighbours:
  // beat 1 towards (0 + 1.1) / 2 = 0.55, beat 2 towards (0.5 + 1.5) / 2 = 1.0.
  BeatAnalysis::smoothBeatTimes(once, 0.006, 1, 0.001);
  EXPECT_NEAR(once[1]->time, 0.501, 1e-12);
  EXPECT_NEAR(once[2]->time, 1.099, 1e-12);

  // A thousand passes would allow a full second of movement, but each beat stops 0.006 from where
  // it began. The first and last beats have only one neighbour and stay put.
  BeatAnalysis::smoothBeatTimes(beats, 0.006, 1000, 0.001);
  EXPECT_EQ(beats[0]->time, 0.0);
  EXPECT_NEAR(beats[1]->time, 0.506, 1e-12);
  EXPECT_NEAR(beats[2]->time, 1.094, 1e-12);
  EXPECT_EQ(beats[3]->time, 1.5);

  // Two beats have no inner beat between them, so nothing moves.
  BeatList two = beats_of("PP");
  two[1]->time = 7.0;
  BeatAnalysis::smoothBeatTimes(two, 0.006, 1000, 0.001);
  EXPECT_EQ(two[1]->time, 7.0);
}

TEST(BeatGroups, MedianInterval) {
  EXPECT_EQ(Mixloom::calculateMedianInterval({0, 1, 3, 6}), 2.0);
  EXPECT_EQ(Mixloom::calculateMedianInterval({0, 1, 3}), 1.5);
  // Intervals keep their sign: falling times give -2 and -1, and an even count takes the mean of
  // the middle two.
  EXPECT_EQ(Mixloom::calculateMedianInterval({3, 1, 0}), -1.5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Mixloom::calculateMedianInterval({4.0}), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough times to calculate intervals.\n");
}

}  // namespace
