/*
 * Checks the path from raw beat times to classified, grouped and saved beats. process_beats snaps
 * the times to the onset envelope, measures onset and amplitude there, and collects strong beats
 * into beat_groups, which each call replaces. The steps are also tested one by one: refinement,
 * classification, grouping, smoothing and the realignment of weak beats. The last test writes the
 * results as raw binary files and reads them back through the Python helper. Envelopes are mostly
 * zero, with spikes that force one answer.
 */
#include "BeatAnalyzer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "PythonReference.h"
#include "TempFolder.h"

namespace {

using Mixloom::BeatAnalyzer;
using Mixloom::BeatInfo2;

// One hop is 10 ms, so envelope frame n is at n / 100 s and the first sample of that frame is n *
// 441.
constexpr int kRate = 44100;
constexpr int kHop = 441;

// The map only views the by-value parameter; converting it to the returned VectorXd copies the
// numbers before that parameter is destroyed.
Eigen::VectorXd vec(std::vector<double> values) {
  return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

std::vector<double> values_of(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

TEST(BeatAnalyzer, RefineSnapsWindowsOntoTheBestEvenFrames) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<std::pair<int, double>> envelope;
    std::vector<double> expected;
  };
  // The two beats are 50 frames apart, so a candidate start s scores envelope[s] + envelope[s +
  // 50]. In the third case the large spikes sit on starts 98 and 105, just out of reach, and 99
  // wins with 2.0. In the last, start 104 would need frame 154 of an envelope that ends at 153, so
  // even its 10.0 does not count.
  const std::vector<Case> cases = {
      {"the peaks 20 ms late", 300, {{102, 1.0}, {152, 1.0}}, {1.02, 1.52}},
      {"a tie goes to the smaller start", 300, {{100, 1.0}, {150, 1.0}, {101, 1.0}, {151, 1.0}}, {1.00, 1.50}},
      {"starts reach from 99 to 104 only", 300, {{98, 5.0}, {148, 5.0}, {105, 5.0}, {155, 5.0}, {99, 1.0}, {149, 1.0}},
       {0.99, 1.49}},
      {"a candidate past the end is skipped", 154, {{104, 10.0}, {103, 1.0}, {153, 1.0}}, {1.03, 1.53}},
  };
  const BeatAnalyzer analyzer(kRate, kHop);
  for (const Case& c : cases) {
    Eigen::VectorXd envelope = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.frames));
    for (const auto& [frame, value] : c.envelope) envelope[frame] = value;
    const Eigen::VectorXd refined = analyzer.refine_beats(vec({1.0, 1.5}), envelope, 2);
    ASSERT_EQ(refined.size(), 2) << c.name;
    EXPECT_NEAR(refined[0], c.expected[0], 1e-12) << c.name;
    EXPECT_NEAR(refined[1], c.expected[1], 1e-12) << c.name;
  }
}

TEST(BeatAnalyzer, RefineAveragesTheSnapsOfEveryWindowOfABeat) {
  // Window (1.0, 1.5) snaps onto 1.02/1.52, window (1.5, 2.0) onto 1.51/2.01.
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(300);
  // The first window scores 2 + 2 = 4 at start 102. The second scores 1.5 + 1.5 = 3 at start 151
  // against 2 + 0 at 152. The middle beat belongs to both windows and gets the mean, 1.515.
  envelope[102] = envelope[152] = 2.0;
  envelope[151] = envelope[201] = 1.5;
  const BeatAnalyzer analyzer(kRate, kHop);
  const Eigen::VectorXd refined = analyzer.refine_beats(vec({1.0, 1.5, 2.0}), envelope, 2);
  EXPECT_NEAR(refined[0], 1.02, 1e-12);
  EXPECT_NEAR(refined[1], (1.52 + 1.51) / 2, 1e-12);
  EXPECT_NEAR(refined[2], 2.01, 1e-12);
  // A window longer than the list, or of fewer than two beats, has no spacing to fit and leaves
  // the times as they were.
  for (int window : {4, 1, 0}) EXPECT_EQ(values_of(analyzer.refine_beats(vec({1.0, 1.5, 2.0}), envelope, window)),
                                         (std::vector<double>{1.0, 1.5, 2.0}));
}

TEST(BeatAnalyzer, AnalyzeBeatNeedsOnsetAndAmplitude) {
  struct Case {
    double onset, amplitude;
    bool strong;
  };
  // An onset of 1.2 is enough on its own, whatever the amplitude. An onset of exactly 1.0 is not,
  // and then an amplitude of exactly 0.5 does not help either, while 0.6 does. A loud beat with an
  // onset of only 0.5 stays weak.
  const std::vector<Case> cases = {{1.2, 0.1, true}, {0.8, 0.6, true}, {0.8, 0.4, false},
                                   {1.0, 0.5, false}, {1.0, 0.6, true}, {0.5, 0.9, false}};
  const BeatAnalyzer analyzer(kRate, kHop);
  for (const Case& c : cases) {
    Eigen::VectorXd audio = Eigen::VectorXd::Zero(kRate * 2);
    Eigen::VectorXd envelope = Eigen::VectorXd::Zero(200);
    envelope[100] = c.onset;
    // The sample is negative, but the amplitude is reported as its absolute value. The window
    // covers 220 samples before the beat and 219 after it; reading one more would return 1.0.
    audio[44100 - 220] = -c.amplitude;  // the window's first sample
    audio[44100 + 220] = 1.0;           // one past its last
    const BeatInfo2 beat = analyzer.analyze_beat(1.0, audio, envelope);
    EXPECT_EQ(beat.is_strong, c.strong) << c.onset << " " << c.amplitude;
    EXPECT_EQ(beat.amplitude, c.amplitude);
    EXPECT_EQ(beat.onset_strength, c.onset);
    EXPECT_EQ(beat.time, 1.0);
    EXPECT_FALSE(beat.is_realigned);
  }
  // A beat past the end of the audio is marked with the time -99 and is never strong.
  const BeatInfo2 past = analyzer.analyze_beat(3.0, Eigen::VectorXd::Zero(kRate), Eigen::VectorXd::Zero(100));
  EXPECT_EQ(past.time, -99.0);
  EXPECT_FALSE(past.is_strong);
  // Inside the audio but past the envelope: no onset.
  EXPECT_EQ(analyzer.analyze_beat(0.5, Eigen::VectorXd::Ones(kRate), Eigen::VectorXd::Ones(10)).onset_strength, 0.0);
}

TEST(BeatAnalyzer, OnsetWindowIsAHalfWidth) {
  // The background is below zero so that a maximum starting from 0 would give a wrong answer.
  Eigen::VectorXd envelope = Eigen::VectorXd::Constant(300, -3.0);
  envelope[95] = -1.0;
  envelope[94] = 9.0;
  envelope[106] = 9.0;
  const BeatAnalyzer analyzer(kRate, kHop);
  // 50 ms is five frames to each side, 95 to 105, so both 9.0 spikes lie just outside. Taken as a
  // full width it would not reach frame 95 either.
  EXPECT_EQ(analyzer.find_onset_in_window(1.0, envelope, 50.0), -1.0);
  EXPECT_EQ(analyzer.find_onset_in_window(1.0, envelope, 5.0), -3.0);
  EXPECT_EQ(analyzer.find_onset_in_window(5.0, envelope, 5.0), 0.0);
}

// Builds one record per letter, from 1.0 s on: S is strong, anything else weak. Amplitude and
// onset are the same throughout, so only the flag can decide the grouping.
std::vector<BeatInfo2> records(const std::string& pattern, double spacing = 0.5) {
  std::vector<BeatInfo2> beats;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    beats.push_back({1.0 + spacing * static_cast<double>(i), pattern[i] == 'S', false, 0.5, 0.5});
  return beats;
}

TEST(BeatAnalyzer, GroupsCollectRunsOfStrongBeats) {
  struct Case {
    std::string pattern;
    int min_size, max_weak;
    std::vector<std::size_t> sizes;
  };
  // A group starts at a strong beat and takes up to max_weak weak beats before it closes. Groups
  // below min_size are dropped, as the nine beats after the W are when ten are needed. In the
  // second case the first W stays within the limit and makes a group of three, and the second W
  // closes it. The leading W of the third case starts nothing.
  const std::vector<Case> cases = {
      {std::string(12, 'S') + "W" + std::string(9, 'S'), 10, 0, {12}},
      {"SSWWSS", 2, 1, {3, 2}},
      {"WSSSWSSS", 3, 0, {3, 3}},
      {"SSS", 4, 0, {}},
  };
  const BeatAnalyzer analyzer(kRate, kHop);
  for (const Case& c : cases) {
    const auto groups = analyzer.group_strong_beats(records(c.pattern), c.min_size, c.max_weak);
    std::vector<std::size_t> sizes;
    for (const auto& group : groups) sizes.push_back(group.size());
    EXPECT_EQ(sizes, c.sizes) << c.pattern;
  }
  const auto groups = analyzer.group_strong_beats(records("SSWWSS"), 2, 1);
  EXPECT_EQ(groups[0][2].time, 2.0);  // the first W stays at the end of its group
  EXPECT_EQ(groups[1][0].time, 3.0);  // the second W closed it and joined none
}

TEST(BeatAnalyzer, SmoothingStopsAtTheShiftLimit) {
  const BeatAnalyzer analyzer(kRate, kHop);
  const Eigen::VectorXd times = vec({0.0, 0.5, 1.1, 1.5});
  // Beat 1 heads for the midpoint 0.55 and beat 2 for 1.0, each by 0.001 per pass. Over many
  // passes they stop at 0.005 from their starting times, and the outer beats do not move.
  const Eigen::VectorXd once = analyzer.smooth_beat_times(times, 0.005, 1, 0.001);
  EXPECT_NEAR(once[1], 0.501, 1e-12);
  EXPECT_NEAR(once[2], 1.099, 1e-12);
  const Eigen::VectorXd done = analyzer.smooth_beat_times(times, 0.005, 1000, 0.001);
  EXPECT_EQ(done[0], 0.0);
  EXPECT_NEAR(done[1], 0.505, 1e-12);
  EXPECT_NEAR(done[2], 1.095, 1e-12);
  EXPECT_EQ(done[3], 1.5);
  // With no passes the times come back exactly as given.
  EXPECT_EQ(values_of(analyzer.smooth_beat_times(times, 0.005, 0, 0.001)), values_of(times));
}

TEST(BeatAnalyzer, WeakGapsMoveOntoTheEvenGridOnlyAsAWhole) {
  struct Case {
    const char* name;
    std::string pattern;
    double onset_first, onset_second;
    bool moved;
  };
  // Strong 10.0 and 11.5 with two weak beats: expected times 10.5 and 11.0.
  const std::vector<Case> cases = {
      {"both supported", "SWWS", 0.4, 0.9, true},
      {"one below 0.4", "SWWS", 0.39, 0.9, false},
  };
  const BeatAnalyzer analyzer(kRate, kHop);
  for (const Case& c : cases) {
    // The gap of 1.5 s holds two weak beats and so three intervals of 0.5 s. Each expected time
    // needs an onset of at least 0.4, and exactly 0.4 passes. At 0.39 the second beat stays at
    // 11.1 as well, although its own onset is 0.9.
    std::vector<BeatInfo2> beats = {{10.0, true, false, 0.7, 1.2},
                                    {10.4, false, false, 0.1, 0.2},
                                    {11.1, false, false, 0.3, 0.1},
                                    {11.5, true, false, 0.7, 1.2}};
    Eigen::VectorXd envelope = Eigen::VectorXd::Zero(1300);
    envelope[1050] = c.onset_first;
    envelope[1051] = 5.0;  // the window is the expected frame alone
    envelope[1100] = c.onset_second;
    const auto result = analyzer.find_and_realign_weak_beats(beats, envelope, 8, 0.4);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[1].is_realigned, c.moved) << c.name;
    EXPECT_NEAR(result[1].time, c.moved ? 10.5 : 10.4, 1e-12) << c.name;
    EXPECT_NEAR(result[2].time, c.moved ? 11.0 : 11.1, 1e-12) << c.name;
    if (c.moved) {
      EXPECT_EQ(result[1].onset_strength, c.onset_first);
      // Only the time and the onset are taken anew; amplitude and strength remain those of the
      // original record.
      EXPECT_EQ(result[1].amplitude, 0.1);
      EXPECT_FALSE(result[1].is_strong);
    }
    EXPECT_EQ(result[0].time, 10.0);
    EXPECT_EQ(result[3].time, 11.5);
  }
  // Nine weak beats between strong ones exceed a max_gap of 8.
  std::vector<BeatInfo2> wide = records("S" + std::string(9, 'W') + "S", 0.1);
  // An envelope of ones supports any expected time, so the gap limit alone decides whether these
  // beats move.
  const auto unchanged = analyzer.find_and_realign_weak_beats(wide, Eigen::VectorXd::Ones(500), 8, 0.4);
  for (const auto& beat : unchanged) EXPECT_FALSE(beat.is_realigned);
  const auto moved = analyzer.find_and_realign_weak_beats(wide, Eigen::VectorXd::Ones(500), 9, 0.4);
  EXPECT_TRUE(moved[5].is_realigned);
}

TEST(BeatAnalyzer, ProcessKeepsUnrefinedTimesOfWeakBeatsAndReportsGroups) {
  BeatAnalyzer analyzer(kRate, kHop);
  // Weak beats: refined to 1.01 and 1.52, the second has a loud click there.
  Eigen::VectorXd envelope = Eigen::VectorXd::Zero(300);
  // The beats are 51 frames apart. Start 101 scores 0.35 + 0.3 = 0.65 and beats start 100, which
  // scores 0.3 + 0, so both beats shift by one frame.
  envelope[100] = 0.3;
  envelope[101] = 0.35;
  envelope[152] = 0.3;
  Eigen::VectorXd audio = Eigen::VectorXd::Zero(3 * kRate);
  // Sample 67032 is 1.52 * 44100, the refined time. It is 441 samples from 1.51 s and so outside a
  // window measured there, which makes the amplitude of 0.9 proof that refined times are used for
  // measuring.
  audio[67032] = 0.9;
  testing::internal::CaptureStdout();
  const auto weak = analyzer.process_beats(vec({1.0, 1.51}), audio, envelope);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 0 groups\n");
  ASSERT_EQ(weak.size(), 2u);
  // The record still carries the time passed in, although its onset and amplitude were read at
  // 1.52 s.
  EXPECT_EQ(weak[1].time, 1.51);
  EXPECT_EQ(weak[1].amplitude, 0.9);
  EXPECT_EQ(weak[1].onset_strength, 0.3);
  EXPECT_EQ(weak[0].onset_strength, 0.35);
  EXPECT_TRUE(analyzer.beat_groups.empty());

  // Nineteen strong beats, 120 BPM.
  Eigen::VectorXd clicks = Eigen::VectorXd::Zero(1100);
  std::vector<double> times;
  for (int f = 50; f <= 950; f += 50) {
    // An onset of 1.2 makes a beat strong without any amplitude, so the audio may be silent. It
    // still has to be longer than the last beat at 9.5 s, or beats would be dropped.
    clicks[f] = 1.2;
    times.push_back(f / 100.0);
  }
  testing::internal::CaptureStdout();
  const auto strong = analyzer.process_beats(vec(times), Eigen::VectorXd::Zero(11 * kRate), clicks);
  // Frames 50 to 950 in steps of 50 are 19 beats, and 60 / 0.5 s gives the 120 BPM.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Found 1 groups\nGroup 1: 19 beats\n\tStart: 0.5\n\tEnd: 9.5\n\tAvg BPM: 120\n");
  ASSERT_EQ(analyzer.beat_groups.size(), 1u);
  EXPECT_EQ(analyzer.beat_groups[0].size(), 19u);
  EXPECT_EQ(strong.size(), 19u);

  // No audio: every beat is dropped and the groups are replaced.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(analyzer.process_beats(vec(times), Eigen::VectorXd(), clicks).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 0 groups\n");
  EXPECT_TRUE(analyzer.beat_groups.empty());
}

TEST(BeatAnalyzer, DumpsReadBackWithNumpy) {
  mixloom_test::TempFolder folder("pulsewright-beats");
  const std::string prefix = folder.path("track");
  // One record for each mix of the two flags. A realigned beat goes to the realigned file whether
  // strong or weak, and to neither of the other two; the corrected file holds the times of all
  // four.
  const std::vector<BeatInfo2> beats = {{0.5, true, false, 0.9, 1.2},
                                        {1.0 / 3.0, false, false, 0.1, 0.1},
                                        {1.25e-7, true, true, 0.9, 0.8},
                                        {2.75, false, true, 0.1, 0.6}};
  // Values such as 1/3 and 1e300 only come back equal if the files keep the full double, as the
  // comparison below is exact.
  const Eigen::VectorXd input = vec({0.49, 1.0 / 3.0, 1e300, -2.5});
  BeatAnalyzer(kRate, kHop).save_results(prefix, beats, input);
  const std::vector<std::string> suffixes = {"_strong_beats.bin", "_weak_beats.bin", "_realigned_beats.bin",
                                             "_original_beats.bin", "_corrected_beats.bin"};
  const std::vector<std::vector<double>> expected = {
      {0.5}, {1.0 / 3.0}, {1.25e-7, 2.75}, values_of(input), {0.5, 1.0 / 3.0, 1.25e-7, 2.75}};
  std::vector<std::string> arguments = {"dump"};
  for (std::size_t f = 0; f < suffixes.size(); ++f) {
    // The files are bare doubles of 8 bytes each with no header, so the size alone gives the
    // count.
    EXPECT_EQ(std::filesystem::file_size(prefix + suffixes[f]), 8 * expected[f].size()) << suffixes[f];
    arguments.push_back(prefix + suffixes[f]);
  }
  // The result is one list per file in the order of the arguments, which is why `suffixes` and
  // `expected` must be kept in the same order.
  EXPECT_EQ(pulsewright_test::run_reference(arguments), expected);

  // An empty list gives an empty file; a folder that does not exist is
  // skipped without a word.
  BeatAnalyzer(kRate, kHop).save_results(prefix, {}, Eigen::VectorXd());
  EXPECT_EQ(std::filesystem::file_size(prefix + "_corrected_beats.bin"), 0u);
  // Saving does not create the folder either, so the path must exist before the call if the
  // results are to be kept.
  BeatAnalyzer(kRate, kHop).save_results(folder.path("missing/track"), beats, input);
  EXPECT_FALSE(std::filesystem::exists(folder.path("missing")));
}

}  // namespace
