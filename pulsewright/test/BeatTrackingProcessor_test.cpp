/*
 * Runs the beat tracker from activations to beat times and checks stages on the way. Activations
 * are trimmed to the span between the first and last frame that reach the threshold, turned into
 * log densities and decoded into one state per frame; beats read off that path are then shifted
 * back by the trimmed offset. Synthetic click trains supply the truth, and match_beats counts
 * missed and extra beats. Trackers are reused across calls, which relies on process carrying
 * nothing over. The last test skips the trimming and compares the decoder alone with a reference.
 */
#include "BeatTrackingProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Logger.h"
#include "NumpyViterbi.h"
#include "SyntheticActivations.h"
#include "TempFolder.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace pulsewright_test;

namespace {

constexpr double kFps = 100;

// The tracker as the beat pipeline builds it.
BeatTrackingProcessor example_tracker(bool correct = true) {
  // At 100 frames per second 215 BPM is 60 * 100 / 215 = 27.9 frames per beat and 55 BPM is 109.1,
  // so the intervals run from 28 to 109. The first 16th of an interval is its beat range, and 0.05
  // is the activation threshold.
  return BeatTrackingProcessor(55, 215, 0, 100, 16, correct, 0.05, kFps, false);
}

int beat_range_states(const BeatTrackingProcessor& tracker, int interval) {
  int count = 0;
  for (std::size_t s = 0; s < tracker.state_space.state_intervals.size(); ++s) {
    // Column 1 is the beat density, so this counts the states in the beat range of one interval.
    if (tracker.state_space.state_intervals[s] == interval && tracker.observation_model->pointers[s] == 1) ++count;
  }
  return count;
}

}  // namespace

TEST(BeatTrackingProcessor, ExampleConfigurationModel) {
  const BeatTrackingProcessor tracker = example_tracker();
  EXPECT_EQ(tracker.state_space.intervals.front(), 28);
  EXPECT_EQ(tracker.state_space.intervals.back(), 109);
  EXPECT_EQ(tracker.hmm.num_states(), 5617u);
  EXPECT_EQ(tracker.hmm.transition_model->num_transitions(), 8934u);
  // The HMM holds a separate transition model with equal contents, but shares the observation
  // model with the tracker.
  EXPECT_NE(tracker.hmm.transition_model.get(), &tracker.transition_model);
  EXPECT_EQ(tracker.hmm.transition_model->probabilities, tracker.transition_model.probabilities);
  EXPECT_EQ(tracker.hmm.observation_model.get(), tracker.observation_model.get());
  EXPECT_DOUBLE_EQ(tracker.hmm.initial_distribution[0], 1.0 / 5617);
  struct Case {
    int interval, beat_states;
  };
  // A state is in the beat range while its position is below 1/16: 28 / 16 = 1.75 admits frames 0
  // and 1, 32 / 16 is exactly 2 and leaves frame 2 out, 109 / 16 = 6.8 admits frames 0 to 6.
  for (const Case& c : std::vector<Case>{{28, 2}, {32, 2}, {109, 7}}) {
    EXPECT_EQ(beat_range_states(tracker, c.interval), c.beat_states) << c.interval;
  }
}

TEST(BeatTrackingObservationModel, Densities) {
  const BeatTrackingProcessor tracker = example_tracker();
  const double floor_log = std::log(kDensityFloor);
  // A row holds the logs of the no-beat density (1 - a) / 15 and the beat density a, where a is
  // the activation.
  const auto table = tracker.observation_model->log_densities({0.05, kDensityFloor, 0.0, 1.0, std::nan("")});
  ASSERT_EQ(table.size(), 5u);
  EXPECT_NEAR(table[0][0], -2.7593, 1e-4);
  EXPECT_NEAR(table[0][1], -2.9957, 1e-4);
  EXPECT_EQ(table[0][0], std::log(0.95 / 15));
  EXPECT_EQ(table[0][1], std::log(0.05));
  EXPECT_NEAR(table[1][1], -36.04, 0.005);
  // Saturated and missing activations cost the floor instead of -inf.
  EXPECT_THAT(table[2], ElementsAre(std::log(1.0 / 15), floor_log));
  EXPECT_THAT(table[3], ElementsAre(floor_log, 0.0));
  EXPECT_THAT(table[4], ElementsAre(floor_log, floor_log));
  // Rows of features are not activations: this model returns no densities for them, even when a
  // row has one value.
  EXPECT_THAT(tracker.observation_model->log_densities(std::vector<std::vector<double>>{{0.5}}), IsEmpty());
}

TEST(BeatTrackingProcessor, ThresholdActivations) {
  struct Case {
    std::vector<double> activations;
    std::vector<double> segment;
    int first;
  };
  const double nan = std::nan("");
  // Only the ends are trimmed: 0.03 stays between 0.2 and 0.5. A value equal to the threshold
  // counts, NaN does not, and when nothing is left the offset is 0.
  const std::vector<Case> cases = {
      {{0.01, 0.2, 0.03, 0.5, 0.01}, {0.2, 0.03, 0.5}, 1},
      {{0.01, 0.02}, {}, 0},
      {{}, {}, 0},
      {{0.05}, {0.05}, 0},
      {{nan, 0.01, 0.06, nan}, {0.06}, 2},
  };
  for (const auto& c : cases) {
    const auto [segment, first] = BeatTrackingProcessor::threshold_activations(c.activations, 0.05);
    EXPECT_EQ(segment, c.segment);
    EXPECT_EQ(first, c.first);
  }
}

TEST(BeatTrackingProcessor, NothingAtTheThresholdGivesNoBeatsAndNoTiming) {
  const mixloom_test::TempFolder folder("pulsewright-beat");
  Logger::logFilePath = folder.path("log.txt");
  Logger::setFileLogging(true);
  BeatTrackingProcessor tracker = example_tracker();
  EXPECT_THAT(tracker.process(std::vector<double>(500, 0.01), true), IsEmpty());
  EXPECT_THAT(tracker.process({}, true), IsEmpty());
  Logger::setFileLogging(false);
  // file_size throws for a missing file, so this also shows that the log was created and stayed
  // empty.
  EXPECT_EQ(std::filesystem::file_size(Logger::logFilePath), 0u);

  Logger::setFileLogging(true);
  // One frame over the threshold is enough to reach the decoder and log both timings. Durations
  // vary, so only their form is matched.
  tracker.process({0.01, 0.9, 0.01}, true);
  Logger::setFileLogging(false);
  std::ifstream in(Logger::logFilePath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::ContainsRegex("\\] Thresholding took: [0-9]+ us \n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\\] Viterbi took: [0-9]+ ms \n"));
}

TEST(BeatTrackingProcessor, SingleFrameSegments) {
  BeatTrackingProcessor correct = example_tracker(true);
  // Trimming leaves the one frame with an offset of 1, so the beat is at 1 / 100 s.
  EXPECT_THAT(correct.process({0.01, 0.9, 0.01}, true), ElementsAre(0.01));
  BeatTrackingProcessor minima = example_tracker(false);
  EXPECT_THAT(minima.process({0.01, 0.9, 0.01}, true), IsEmpty());
}

TEST(BeatTrackingProcessor, EqualPeaksGoToTheEarlierFrame) {
  std::vector<double> activations(300, 0.01);
  // Frames 20 and 21, 70 and 71 and so on share a peak value, so only the tie rule can pick
  // between them. Peaks 50 frames apart are 120 BPM.
  for (std::size_t beat = 20; beat < 300; beat += 50) activations[beat] = activations[beat + 1] = 0.9;
  BeatTrackingProcessor tracker = example_tracker();
  const auto beats = tracker.process(activations, true);
  ASSERT_EQ(beats.size(), 6u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_DOUBLE_EQ(beats[i], (20 + 50 * i) / kFps);
}

TEST(BeatTrackingProcessor, ClickTrainsFrom60To210Bpm) {
  BeatTrackingProcessor correct = example_tracker(true);
  BeatTrackingProcessor minima = example_tracker(false);
  uint32_t seed = 1;
  for (double bpm : {60.0, 72.0, 87.0, 100.0, 115.0, 128.0, 140.0, 155.0, 174.0, 190.0, 210.0}) {
    const double duration = 30;
    const auto truth = beat_times(bpm, bpm, duration, 0.37);
    // A new seed for each tempo varies the activations while keeping every run repeatable.
    const auto activations = smeared_activations(truth, duration, kFps, 0.9, 0.05, seed++);
    const auto beats = correct.process(activations, true);
    const BeatMatch match = match_beats(truth, beats, kFps, 1);
    EXPECT_EQ(match.missed, 0) << bpm << " BPM";
    EXPECT_EQ(match.extra, 0) << bpm << " BPM";
    EXPECT_TRUE(std::is_sorted(beats.begin(), beats.end()));

    // Without correction a beat falls where its beat range starts: on the
    // peak or up to the length of the range (at most 7 frames) before it.
    const auto starts = minima.process(activations, true);
    // Beats are paired by index below, so the counts have to agree first.
    ASSERT_EQ(starts.size(), beats.size()) << bpm << " BPM";
    for (std::size_t i = 0; i < beats.size(); ++i) {
      // Both times go back to whole frames before the subtraction, which keeps rounding out of the
      // difference. The signed type lets a start after its peak show up as negative.
      const long early = std::lround(beats[i] * kFps) - std::lround(starts[i] * kFps);
      EXPECT_GE(early, 0) << bpm << " BPM, beat " << i;
      EXPECT_LE(early, 7) << bpm << " BPM, beat " << i;
    }
  }
}

TEST(BeatTrackingProcessor, FollowsATempoRamp) {
  BeatTrackingProcessor tracker = example_tracker();
  // 96 BPM is 62.5 frames per beat and 132 BPM about 45.5, so the path has to change interval many
  // times, and it can do so only at the end of a beat.
  for (const auto& [from, to] : std::vector<std::pair<double, double>>{{96, 132}, {150, 110}}) {
    const auto truth = beat_times(from, to, 60, 0.5);
    const auto beats = tracker.process(smeared_activations(truth, 60, kFps, 0.9, 0.05, 7), true);
    const BeatMatch match = match_beats(truth, beats, kFps, 1);
    EXPECT_EQ(match.missed, 0) << from << " to " << to;
    EXPECT_EQ(match.extra, 0) << from << " to " << to;
  }
}

TEST(BeatTrackingProcessor, RecoversFromAPhaseJump) {
  // 120 BPM, then the grid moves by half a beat at 15 s. The whole-sequence
  // decode bends the beats on both sides of the jump.
  auto truth = beat_times(120, 120, 15, 0.25);
  // A beat lasts 0.5 s, so an offset of 0.5 in place of 0.25 is the half beat.
  for (double t : beat_times(120, 120, 15, 0.5)) truth.push_back(15 + t);
  BeatTrackingProcessor tracker = example_tracker();
  const auto beats = tracker.process(smeared_activations(truth, 30, kFps, 0.9, 0.05, 11), true);
  // Drops the same stretch from truth and result, so that beats bent around the jump count neither
  // as missed nor as extra.
  const auto settled = [](const std::vector<double>& times) {
    std::vector<double> kept;
    for (double t : times) {
      if (t < 14.2 || t > 17.5) kept.push_back(t);
    }
    return kept;
  };
  const BeatMatch match = match_beats(settled(truth), settled(beats), kFps, 1);
  EXPECT_EQ(match.missed, 0);
  EXPECT_EQ(match.extra, 0);
}

TEST(BeatTrackingProcessor, SaturatedActivationsKeepTheirBeats) {
  // Eight or more activations of exactly 1.0 in a row would leave no path at
  // all with unfloored densities. The run still pulls the beat next to it.
  const auto truth = beat_times(120, 120, 20, 0.3);
  auto activations = smeared_activations(truth, 20, kFps, 0.9, 0.05, 3);
  // The longest beat range has 7 states, so a path has to leave it during these 12 frames. The
  // no-beat density is then (1 - 1) / 15 = 0, whose log only the floor keeps finite.
  for (std::size_t t = 1000; t < 1012; ++t) activations[t] = 1.0;
  BeatTrackingProcessor tracker = example_tracker();
  const auto beats = tracker.process(activations, true);
  std::vector<double> away_from_run;
  for (double t : truth) {
    if (std::fabs(t - 10.05) > 0.8) away_from_run.push_back(t);
  }
  // Extra beats are not checked here, because those near the run have no partner in the filtered
  // truth.
  EXPECT_EQ(match_beats(away_from_run, beats, kFps, 1).missed, 0);
  EXPECT_GE(beats.size(), truth.size() - 2);
}

TEST(BeatTrackingProcessor, BeatTimesCountFromTheUntrimmedStart) {
  const auto truth = beat_times(125, 125, 20, 0.2);
  const auto activations = smeared_activations(truth, 20, kFps, 0.9, 0.0, 5);
  // These 12 frames lie below the threshold and are trimmed away, so the decoder sees the same
  // segment in both calls and only the offset differs.
  std::vector<double> shifted(12, 0.01);
  shifted.insert(shifted.end(), activations.begin(), activations.end());
  BeatTrackingProcessor tracker = example_tracker();
  const auto plain = tracker.process(activations, true);
  const auto later = tracker.process(shifted, false);
  ASSERT_EQ(plain.size(), later.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Going through the whole frame number repeats the tracker's own division, for example (20 +
    // 12) / 100.
    EXPECT_DOUBLE_EQ(later[i], (std::lround(plain[i] * kFps) + 12) / kFps);
  }
  // Nothing carries over from one call to the next.
  EXPECT_EQ(tracker.process(activations, false), plain);
}

TEST(BeatTrackingProcessor, DecodesExactlyAsANumpyViterbi) {
  const BeatTrackingProcessor tracker = example_tracker();
  const auto truth = beat_times(100, 140, 4, 0.15);
  const auto activations = smeared_activations(truth, 4, kFps, 0.8, 0.2, 17);  // 400 frames
  const auto densities = tracker.observation_model->log_densities(activations);
  const auto reference = numpy_viterbi(tracker.hmm, densities, false);
  const auto decoded = tracker.hmm.viterbi(activations);
  // An empty path on both sides would pass the comparisons below, so the length is checked first.
  ASSERT_EQ(decoded.first.size(), 400u);
  EXPECT_EQ(decoded.first, reference.first);
  EXPECT_EQ(decoded.second, reference.second);
}
