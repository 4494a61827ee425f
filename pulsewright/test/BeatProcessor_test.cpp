/*
 * Drives the beat pipeline one stage at a time and then as a whole, on synthetic onset envelopes.
 * Beats are first aligned to envelope peaks, lone holes among aligned beats are filled, long
 * aligned runs become groups, and each group gets a regular grid if its grid scores anything. With
 * a stable tempo the gaps between groups are refilled; otherwise the tracked beats stay and only
 * head and tail are extended. Labels tell the origin of a beat: "peak", "beat", "aligned" or
 * "realigned". The expected frames rely on the fixed rate and hop below.
 */
#include "BeatProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Logger.h"

namespace {

// 44100 / 441 gives exactly 100 envelope frames per second, so 1.02 s is frame 102. The tables and
// the click tracks count on this.
constexpr int kRate = 44100;
constexpr int kHop = 441;

BeatProcessor processor(const std::vector<double>& times, const Eigen::VectorXd& envelope) {
  return BeatProcessor(times, envelope, kRate, kHop);
}

// Builds beats 0.5 s apart, one per character: 'A' is an aligned beat and anything else is not.
// The tempo is therefore 120 BPM throughout.
std::vector<BeatInfo> aligned_pattern(const std::string& pattern) {
  std::vector<BeatInfo> beats;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    beats.push_back({static_cast<int>(i), 0.5 * static_cast<double>(i), pattern[i] == 'A', pattern[i] == 'A' ? "peak" : "beat"});
  return beats;
}

TEST(BeatProcessor, CheckBeatsAlignsToPeaksBothWindowsAgreeOn) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> envelope;
    double beat;
    bool aligned;
    double time;
  };
  // The beat at 1.0 s is frame 100. With peaks at 102 and 109 the narrow window picks 102 and the
  // wide one 109, so they disagree and the beat keeps its time. A beat at 5.0 s is frame 500,
  // beyond the 300 frames, and is left alone too.
  const std::vector<Case> cases = {
      {"one peak within 2 frames", {{102, 1.0}}, 1.0, true, 1.02},
      {"a higher value within 10 frames", {{102, 1.0}, {109, 2.0}}, 1.0, false, 1.0},
      {"equal values: the earliest frame", {{99, 1.0}, {101, 1.0}}, 1.0, true, 0.99},
      {"nothing but zeros", {}, 1.0, false, 1.0},
      {"past the envelope", {{299, 1.0}}, 5.0, false, 5.0},
  };
  for (const Case& c : cases) {
    Eigen::VectorXd envelope = Eigen::VectorXd::Zero(300);
    for (const auto& [frame, value] : c.envelope) envelope[frame] = value;
    const auto beats = processor({c.beat}, envelope).checkBeats();
    // Each input beat yields one output beat, aligned or not.
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].isAligned, c.aligned) << c.name;
    EXPECT_EQ(beats[0].label, c.aligned ? "peak" : "beat") << c.name;
    EXPECT_NEAR(beats[0].time, c.time, 1e-12) << c.name;
  }
  // With no envelope both windows are empty: no alignment to frame -1.
  const auto lone = processor({0.0, 0.01}, Eigen::VectorXd()).checkBeats();
  EXPECT_FALSE(lone[0].isAligned);
  EXPECT_EQ(lone[1].time, 0.01);
}

TEST(BeatProcessor, HoleFillingNeedsSixAlignedOfTenAndLoneHoles) {
  struct Case {
    const char* pattern;
    std::string expected;  // A aligned, F filled ("aligned"), N not aligned
  };
  // A hole is filled only when both its neighbours are aligned, so the two adjacent holes of the
  // second row stay although eight of ten beats are aligned.
  const std::vector<Case> cases = {
      {"AAAANAAAAA", "AAAAFAAAAA"},
      {"AAANNAAAAA", "AAANNAAAAA"},
      {"ANANANANAN", "ANANANANAN"},  // five of ten
      {"AANANANAAA", "AAFAFAFAAA"},  // seven of ten
      {"AAANAAAAA", "AAANAAAAA"},    // fewer than ten beats
  };
  for (const Case& c : cases) {
    BeatProcessor p = processor({}, Eigen::VectorXd());
    const auto beats = p.processBeatsWindows(aligned_pattern(c.pattern), 10);
    std::string got;
    // The label is tested before the flag so that a filled beat reads as F whether or not it is
    // also marked aligned.
    for (const BeatInfo& beat : beats) got += beat.label == "aligned" ? 'F' : beat.isAligned ? 'A' : 'N';
    EXPECT_EQ(got, c.expected) << c.pattern;
  }
  const auto filled = processor({}, Eigen::VectorXd()).processBeatsWindows(aligned_pattern("AAAANAAAAA"), 10);
  // Filling changes the status of a beat but not its place: index 4 stays at 4 * 0.5 = 2.0 s.
  EXPECT_EQ(filled[4].time, 2.0);
  EXPECT_EQ(filled[4].index, 4);
}

TEST(BeatProcessor, GroupsAreRunsOfEightToSixtyThree) {
  struct Case {
    std::string pattern;
    std::vector<int> sizes;
  };
  // Runs below 8 are dropped, as the final run of 7 shows. A run of 64 or more gives up 32 beats
  // first: 95 becomes 32 and 63, and 63 is still allowed as one group.
  const std::vector<Case> cases = {
      {std::string(7, 'A'), {}},
      {std::string(8, 'A'), {8}},
      {std::string(64, 'A'), {32, 32}},
      {std::string(95, 'A'), {32, 63}},
      {std::string(9, 'A') + "N" + std::string(8, 'A') + "N" + std::string(7, 'A'), {9, 8}},
  };
  for (const Case& c : cases) {
    const auto groups = processor({}, Eigen::VectorXd()).findBeatGroups(aligned_pattern(c.pattern));
    std::vector<int> sizes;
    for (const BeatGroup& group : groups) {
      sizes.push_back(group.beatCount);
      EXPECT_EQ(static_cast<std::size_t>(group.beatCount), group.beats.size());
      EXPECT_NEAR(group.avgBPM, 120.0, 1e-9);
    }
    EXPECT_EQ(sizes, c.sizes) << c.pattern;
  }
}

TEST(BeatProcessor, MovingAverageTempo) {
  BeatProcessor p = processor({}, Eigen::VectorXd());
  // With fewer intervals than the window of 8, one average over all of them is returned: (120 +
  // 120 + 240) / 3 = 160.
  EXPECT_EQ(p.calculateMovingAverageBPM({0.5, 0.5, 0.25}, 8, 1), (std::vector<double>{(120 + 120 + 240) / 3.0}));
  const auto averages = p.calculateMovingAverageBPM(std::vector<double>(10, 0.5), 8, 1);
  // Ten intervals hold a window of 8 at starts 0, 1 and 2. A step of 2 leaves starts 0 and 2, and
  // a step of 0 must return nothing instead of looping forever.
  EXPECT_EQ(averages, std::vector<double>(3, 120.0));
  EXPECT_EQ(p.calculateMovingAverageBPM(std::vector<double>(10, 0.5), 8, 2).size(), 2u);
  EXPECT_TRUE(p.calculateMovingAverageBPM(std::vector<double>(10, 0.5), 8, 0).empty());
}

TEST(BeatProcessor, RegularGridTiesKeepTheWiderSpacingAndZeroScoresGiveNoGrid) {
  // Eight beats 0.5 s apart; the envelope is 1 everywhere, so 6 and 7
  // intervals score the same and 6 intervals (7 beats) win.
  std::vector<BeatInfo> group = aligned_pattern("AAAAAAAA");
  BeatProcessor flat = processor({}, Eigen::VectorXd::Ones(500));
  const auto grid = flat.findPerfectIntervalWithOptimalOffset(group);
  ASSERT_EQ(grid.size(), 7u);
  for (std::size_t j = 0; j < grid.size(); ++j) {
    // The grid spans the whole group: 3.5 s in 6 parts puts its beats about 0.583 s apart, so they
    // no longer fall on the original ones.
    EXPECT_NEAR(grid[j].time, 3.5 * static_cast<double>(j) / 6.0, 1e-12);
    EXPECT_EQ(grid[j].label, "peak");
    EXPECT_EQ(grid[j].index, static_cast<int>(j));
  }
  // Peaks on the beats themselves: the grid of 7 intervals wins.
  Eigen::VectorXd clicks = Eigen::VectorXd::Zero(500);
  // Spikes at frames 0 to 350 in steps of 50 match all eight beats. Seven intervals hit each
  // spike, while six miss those in between and score lower.
  for (int f = 0; f <= 350; f += 50) clicks[f] = 1.0;
  EXPECT_EQ(processor({}, clicks).findPerfectIntervalWithOptimalOffset(group).size(), 8u);
  EXPECT_TRUE(processor({}, Eigen::VectorXd::Zero(500)).findPerfectIntervalWithOptimalOffset(group).empty());
  EXPECT_TRUE(flat.findPerfectIntervalWithOptimalOffset({}).empty());

  EXPECT_EQ(flat.generateTimeArray(0.5, 1.0, 2.0, 0.0, 1.0), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(flat.generateTimeArray(0.0, 0.0, 1.0, 0.0, 1.0).empty());
  EXPECT_TRUE(flat.generateTimeArray(0.5, 0.0, 1.0, 2.0, 1.0).empty());
  EXPECT_EQ(flat.getOnsetStrengthAtTime(-0.01), 0.0);
  // 5.0 s is frame 500, one past the last of 500 frames, and reads as 0. 4.99 s is frame 499 and
  // still counts.
  EXPECT_EQ(flat.getOnsetStrengthAtTime(5.0), 0.0);
  EXPECT_EQ(flat.getOnsetStrengthAtTime(4.99), 1.0);
  EXPECT_EQ(flat.getTotalOnsetStrengthInInterval({}), 0.0);
  // Despite the name this is an average: 1.0 s reads 1, 9.0 s reads 0, and the result is 0.5.
  EXPECT_EQ(flat.getTotalOnsetStrengthInInterval({1.0, 9.0}), 0.5);
}

// A click track at `bpm`: one onset spike per beat, over `seconds`.
struct ClickTrack {
  Eigen::VectorXd envelope;
  std::vector<int> clicks;
  ClickTrack(double bpm, double first, double seconds) : envelope(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(seconds * 100))) {
    // Stopping before size - 1 keeps the rounded frame inside the envelope.
    for (double t = first; t * 100 < envelope.size() - 1; t += 60.0 / bpm) {
      const int frame = static_cast<int>(std::lround(t * 100));
      envelope[frame] = 1.0;
      clicks.push_back(frame);
    }
  }
};

// Checks that the beats cover the whole track: the first lies within one interval of 0, the last
// within one interval of the end, and the steps between them are equal. Both edges are strict, so
// no beat may sit on 0 or on the duration.
void expect_even_grid(const std::vector<BeatInfo>& beats, double interval, double first, double duration) {
  ASSERT_GT(beats.size(), 2u);
  EXPECT_NEAR(beats.front().time, first, 1e-9);
  EXPECT_GT(beats.front().time, 0.0);
  EXPECT_LE(beats.front().time, interval + 1e-9);
  EXPECT_LT(beats.back().time, duration);
  EXPECT_GT(beats.back().time + interval, duration - 1e-6);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i].time - beats[i - 1].time, interval, 1e-6) << "beat " << i;
    EXPECT_TRUE(beats[i].isAligned);
    EXPECT_TRUE(beats[i].label == "peak" || beats[i].label == "realigned") << beats[i].label;
  }
}

TEST(BeatProcessor, ClickTracksWithDoubledAndJitteredBeatsBecomeAnEvenGrid) {
  struct Case {
    const char* name;
    double bpm;
    double first_click;
    double seconds;
    double first_beat;  // the one beat the head extension adds
  };
  // Clicks fall on whole frames, so the regular grid through them is exact.
  const std::vector<Case> cases = {{"120 BPM", 120.0, 0.73, 60.0, 0.23}, {"100 BPM", 100.0, 1.0, 45.0, 0.4}};
  std::mt19937 random(8);
  // Two frames is as far as the narrow alignment window reaches, so each jittered beat can still
  // find its click. A wider jitter would leave beats unaligned.
  std::uniform_int_distribution<int> jitter(-2, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClickTrack track(c.bpm, c.first_click, c.seconds);
    const double interval = 60.0 / c.bpm;
    std::vector<double> tracked;
    for (std::size_t k = 0; k < track.clicks.size(); ++k) {
      const int frame = track.clicks[k];
      // Five frames off is outside the narrow window, so these twenty beats stay unaligned and
      // break the run. The gap from click 29 to click 40 is 11 intervals and gets 10 new beats.
      if (k >= 30 && k < 40) {
        // The tracker doubled the tempo here, a little off the clicks.
        tracked.push_back((frame + 5) / 100.0);
        tracked.push_back((frame + 5) / 100.0 + interval / 2);
      } else {
        tracked.push_back((frame + jitter(random)) / 100.0);
      }
    }
    BeatProcessor p = processor(tracked, track.envelope);
    const auto beats = p.process();
    EXPECT_TRUE(p.isStableBPM());
    expect_even_grid(beats, interval, c.first_beat, c.seconds);
    // One beat per click and the head beat; the doubled beats are gone.
    EXPECT_EQ(beats.size(), track.clicks.size() + 1);
  }
}

TEST(BeatProcessor, ChangingTempoIsUnstableAndKeepsTheTrackedBeats) {
  // Intervals shrinking from 0.5 to 0.4 s: the moving-average tempo spreads
  // far more than 1 % within each group.
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(3000);
  std::vector<double> tracked;
  double t = 1.0;
  for (int k = 0; k < 50; ++k) {
    envelope[std::lround(t * 100)] = 1.0;
    // Rounding to the same frame as the spike means that alignment moves no beat, so the kept
    // times can be compared with the tracked ones directly.
    tracked.push_back(std::lround(t * 100) / 100.0);
    t += 0.5 - 0.002 * k;
  }
  BeatProcessor p = processor(tracked, envelope);
  const auto beats = p.process();
  EXPECT_FALSE(p.isStableBPM());
  // Every tracked beat is kept; only the head before 1.0 s and the tail
  // after the last beat are added.
  std::size_t kept = 0;
  // Walks the result in time order and matches each "peak" beat with the next tracked one, so a
  // lost, moved or swapped beat fails here.
  for (const BeatInfo& beat : beats) {
    if (beat.label == "peak") {
      EXPECT_NEAR(beat.time, tracked[kept], 1e-12);
      ++kept;
    } else {
      EXPECT_EQ(beat.label, "realigned");
      EXPECT_TRUE(beat.time < tracked.front() || beat.time > tracked.back()) << beat.time;
    }
  }
  EXPECT_EQ(kept, tracked.size());
  // After process() has extended head and tail the list is sorted, unlike the output of the single
  // gap handlers.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LE(beats[i - 1].time, beats[i].time);
}

TEST(BeatProcessor, EdgeCasesOfProcess) {
  BeatProcessor empty = processor({}, Eigen::VectorXd::Ones(100));
  EXPECT_TRUE(empty.process().empty());
  EXPECT_TRUE(empty.isStableBPM());

  // No run of eight aligned beats: the checked beats in tracked order.
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(1000);
  envelope[300] = 1.0;
  // Only 3.0 s has a spike, at frame 300. With no group to work on, the falling input order must
  // come back unchanged.
  BeatProcessor few = processor({5.0, 3.0, 1.0}, envelope);
  const auto unsorted = few.process();
  ASSERT_EQ(unsorted.size(), 3u);
  EXPECT_EQ(unsorted[0].time, 5.0);
  EXPECT_EQ(unsorted[1].label, "peak");
  EXPECT_TRUE(few.isStableBPM());

  // A group whose grid scores nothing keeps its beats: peaks of value 0 on a
  // negative envelope align the beats but give every candidate a score of 0.
  Eigen::VectorXd dips = Eigen::VectorXd::Constant(1000, -1.0);
  std::vector<double> times;
  for (int f = 100; f <= 800; f += 50) {
    dips[f] = 0.0;
    times.push_back(f / 100.0);
  }
  BeatProcessor silent = processor(times, dips);
  const auto kept = silent.process();
  EXPECT_TRUE(silent.isStableBPM());
  std::size_t originals = 0;
  // The comparison counts as 0 or 1, so this adds up the beats that kept their "peak" label; head
  // and tail beats are left out.
  for (const BeatInfo& beat : kept) originals += beat.label == "peak";
  EXPECT_EQ(originals, times.size());
}

TEST(BeatProcessor, LogsItsInputs) {
  const bool console = Logger::enableConsoleLogging;
  Logger::enableConsoleLogging = true;
  testing::internal::CaptureStdout();
  // The object is a temporary because the constructor alone writes the log lines.
  processor({1.0, 2.0}, Eigen::VectorXd::Zero(7));
  const std::string out = testing::internal::GetCapturedStdout();
  Logger::enableConsoleLogging = console;
  for (const char* piece : {"Beat times size:", "Onset envelope size:", "Sample rate:", "Hop length:"})
    EXPECT_NE(out.find(piece), std::string::npos) << piece;
  // Searching for the number together with its colour code ties the match to a printed value, as a
  // bare 7 could turn up elsewhere in the output.
  EXPECT_NE(out.find(std::string(Colors::YELLOW) + "7"), std::string::npos);
  EXPECT_NE(out.find(std::string(Colors::YELLOW) + "44100"), std::string::npos);
}

}  // namespace
