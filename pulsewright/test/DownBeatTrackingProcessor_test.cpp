/*
 * Checks the tracker that reports beats together with their number in the bar. Frames carry a beat
 * and a downbeat activation; they are trimmed at the threshold, decoded by one HMM per bar length,
 * and the best fitting model supplies the times and numbers. The expected numbers rest on
 * bar_activations, which makes the first beat of its input a downbeat. Smaller tests cover the
 * density columns and the grouping of beat frames into runs, and the last one compares the decoder
 * with a reference.
 */
#include "DownBeatTrackingProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "BeatFrameRuns.h"
#include "NumpyViterbi.h"
#include "SyntheticActivations.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace pulsewright_test;

namespace {

constexpr double kFps = 100;
using Frames = std::vector<std::vector<double>>;

// The downbeat variant of the beat pipeline.
DownBeatTrackingProcessor example_tracker(bool correct = true, std::vector<uint32_t> bars = {4}) {
  // The threshold comes before the correction flag here, the reverse of the order in
  // BeatTrackingProcessor; a swap would still compile, since bool and double convert to each
  // other.
  return DownBeatTrackingProcessor(bars, 55, 215, 0, 100, 16, 0.05, correct, kFps);
}

// Beat and downbeat activations of `bar_length`-beat bars, the first beat a
// downbeat.
Frames bar_activations(const std::vector<double>& times, uint32_t bar_length, double duration, uint32_t seed) {
  std::vector<double> downbeats, others;
  // With bars of 4, beats 0, 4, 8 and so on go to the downbeats and the rest to the others, so a
  // beat raises one of the two activations, not both.
  for (std::size_t i = 0; i < times.size(); ++i) (i % bar_length == 0 ? downbeats : others).push_back(times[i]);
  const auto beat = smeared_activations(others, duration, kFps, 0.8, 0.04, seed);
  // This uses seed + 1, so callers that want fresh activations have to step their seed by 2.
  const auto down = smeared_activations(downbeats, duration, kFps, 0.8, 0.04, seed + 1);
  Frames frames;
  for (std::size_t t = 0; t < beat.size(); ++t) frames.push_back({beat[t], down[t]});
  return frames;
}

std::vector<double> times_of(const std::vector<std::pair<double, uint32_t>>& beats) {
  std::vector<double> times;
  for (const auto& beat : beats) times.push_back(beat.first);
  return times;
}

}  // namespace

TEST(DownBeatTrackingObservationModel, PointersAndDensities) {
  EXPECT_THAT(DownBeatTrackingObservationModel(BarStateSpace(4, 1.0, 1.0, 0), 16).pointers, ElementsAre(2, 1, 1, 1));
  // A pointer names the density column: 2 for the beat range of the first beat in the bar, 1 for
  // that of later beats, 0 elsewhere. Each beat has 2 + 3 states here, and only the first state of
  // an interval lies within its first 16th.
  EXPECT_THAT(DownBeatTrackingObservationModel(BarStateSpace(2, 2.0, 3.0, 0), 16).pointers,
              ElementsAre(2, 0, 2, 0, 0, 1, 0, 1, 0, 0));

  // The columns are no beat, (1 - a - b) / 15, then beat a and downbeat b. A NaN also floors the
  // no-beat column that is computed from it, and a row with one value is treated as if b were NaN.
  const DownBeatTrackingObservationModel model(BarStateSpace(4, 1.0, 1.0, 0), 16);
  const double floor_log = std::log(kDensityFloor);
  EXPECT_THAT(
      model.log_densities(Frames{{0.2, 0.7}, {0.6, 0.5}, {0.0, 0.3}, {std::nan(""), 0.5}, {0.5}}),
      ElementsAre(ElementsAre(std::log((1.0 - 0.2 - 0.7) / 15), std::log(0.2), std::log(0.7)),
                  // a + b above 1 costs the floor, not -inf.
                  ElementsAre(floor_log, std::log(0.6), std::log(0.5)),
                  ElementsAre(std::log(0.7 / 15), floor_log, std::log(0.3)),
                  ElementsAre(floor_log, floor_log, std::log(0.5)), ElementsAre(floor_log, std::log(0.5), floor_log)));
  // Plain activations give two columns, with no downbeat; 1.5 is limited to 1, whose log is 0.
  EXPECT_THAT(model.log_densities(std::vector<double>{0.25, 1.5}),
              ElementsAre(ElementsAre(std::log(0.75 / 15), std::log(0.25)), ElementsAre(floor_log, 0.0)));
}

TEST(BeatFrameRuns, PairsTheCutPoints) {
  struct Case {
    std::vector<bool> flags;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
  };
  // Runs are half open, so {0, 2} covers frames 0 and 1. A run that reaches the last frame is
  // closed at the length of the input, as in {4, 5}.
  const std::vector<Case> cases = {
      {{1, 1, 0, 0, 1, 1, 1, 0}, {{0, 2}, {4, 7}}},
      {{0, 1, 1, 0, 1}, {{1, 3}, {4, 5}}},
      {{0, 0}, {}},
      {{1}, {{0, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_frame_runs(c.flags), c.runs);
}

TEST(DownBeatTrackingProcessor, ExampleModelSize) {
  const DownBeatTrackingProcessor tracker = example_tracker();
  ASSERT_EQ(tracker.hmms.size(), 1u);
  // 4 beats of 5617 states each.
  EXPECT_EQ(tracker.hmms[0]->num_states(), 22468u);
}

TEST(DownBeatTrackingProcessor, NothingToDecode) {
  const DownBeatTrackingProcessor tracker = example_tracker();
  EXPECT_THAT(tracker.process({}), IsEmpty());
  EXPECT_THAT(tracker.process(Frames(300, {0.01, 0.02})), IsEmpty());
  // With a threshold of 0, trimming is not what produces the empty result, so empty input needs to
  // be handled apart from it.
  const DownBeatTrackingProcessor untrimmed(std::vector<uint32_t>{4}, 55, 215, 0, 100, 16, 0, true, kFps);
  EXPECT_THAT(untrimmed.process({}), IsEmpty());
  // Without bar lengths there is no model to choose, even though these frames reach the threshold.
  const DownBeatTrackingProcessor no_bars({}, 55, 215, 0, 100, 16, 0.05, true, kFps);
  EXPECT_THAT(no_bars.process(Frames(10, {0.5, 0.1})), IsEmpty());
}

TEST(DownBeatTrackingProcessor, FourFourBarsAt60To210Bpm) {
  const DownBeatTrackingProcessor correct = example_tracker(true);
  const DownBeatTrackingProcessor changes = example_tracker(false);
  uint32_t seed = 100;
  for (double bpm : {60.0, 96.0, 123.0, 150.0, 174.0, 210.0}) {
    const double duration = 20;
    const auto truth = beat_times(bpm, bpm, duration, 0.31);
    const Frames frames = bar_activations(truth, 4, duration, seed += 2);
    const auto beats = correct.process(frames);
    const BeatMatch match = match_beats(truth, times_of(beats), kFps, 1);
    EXPECT_EQ(match.missed, 0) << bpm;
    EXPECT_EQ(match.extra, 0) << bpm;
    // Beat i of the truth is number i % 4 + 1.
    for (const auto& [time, number] : beats) {
      // The number is looked up through the nearest true beat, not the loop position, so one
      // missed beat would not make all later numbers look wrong.
      const auto nearest = std::min_element(
          truth.begin(), truth.end(), [&](double a, double b) { return std::fabs(a - time) < std::fabs(b - time); });
      EXPECT_EQ(number, static_cast<uint32_t>((nearest - truth.begin()) % 4) + 1) << bpm << " BPM at " << time;
    }
    // Without correction a beat falls where the number changes: where its
    // beat range starts, on the peak or up to 7 frames before it. The beat
    // the path starts in is not reported.
    const auto changed = changes.process(frames);
    // The one is added on the left because beats.size() - 1 would wrap around for an empty result.
    EXPECT_GE(changed.size() + 1, beats.size()) << bpm;
    EXPECT_LE(changed.size(), beats.size()) << bpm;
    for (const auto& [time, number] : changed) {
      const long frame = std::lround(time * kFps);
      // The first beat may be absent from changed, which would shift an index by one, so any beat
      // with the right distance and number is accepted.
      const bool found = std::any_of(beats.begin(), beats.end(), [&](const auto& beat) {
        const long early = std::lround(beat.first * kFps) - frame;
        return early >= 0 && early <= 7 && beat.second == number;
      });
      EXPECT_TRUE(found) << bpm << " BPM, number change at " << time;
    }
  }
}

TEST(DownBeatTrackingProcessor, TrimmedFramesKeepTheirTimes) {
  const auto truth = beat_times(120, 120, 10, 0.5);
  Frames frames = bar_activations(truth, 4, 10, 5);
  const DownBeatTrackingProcessor tracker = example_tracker();
  const auto plain = tracker.process(frames);
  // 37 quiet rows delay the beats by 0.37 s and must leave their numbers alone.
  frames.insert(frames.begin(), 37, {0.01, 0.01});
  const auto later = tracker.process(frames);
  ASSERT_EQ(plain.size(), later.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_DOUBLE_EQ(later[i].first, (std::lround(plain[i].first * kFps) + 37) / kFps);
    EXPECT_EQ(later[i].second, plain[i].second);
  }
}

TEST(DownBeatTrackingProcessor, ChoosesTheBarLengthThatFits) {
  const DownBeatTrackingProcessor tracker = example_tracker(true, {3, 4});
  const auto truth = beat_times(110, 110, 20, 0.4);
  const auto beats = tracker.process(bar_activations(truth, 3, 20, 21));
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(match_beats(truth, times_of(beats), kFps, 1).missed, 0);
  uint32_t highest = 0;
  // Had the model with 4 beats won, a 4 would turn up among the numbers over 20 s.
  for (const auto& beat : beats) highest = std::max(highest, beat.second);
  EXPECT_EQ(highest, 3u);
}

TEST(DownBeatTrackingProcessor, SaturatedFramesKeepTheirBeats) {
  const auto truth = beat_times(120, 120, 12, 0.5);
  Frames frames = bar_activations(truth, 4, 12, 8);
  // 0.7 + 0.6 exceeds 1, so the no-beat density sits on its floor for 20 frames, longer than the 7
  // states of the longest beat range. Paths have to cross these frames at that cost.
  for (std::size_t t = 500; t < 520; ++t) frames[t] = {0.7, 0.6};
  const auto beats = example_tracker().process(frames);
  std::vector<double> away;
  for (double t : truth) {
    if (std::fabs(t - 5.1) > 0.6) away.push_back(t);
  }
  // Only beats away from the run are required; extra ones near it are not counted.
  EXPECT_EQ(match_beats(away, times_of(beats), kFps, 1).missed, 0);
}

TEST(DownBeatTrackingProcessor, DecodesExactlyAsANumpyViterbi) {
  const DownBeatTrackingProcessor tracker = example_tracker();
  const auto truth = beat_times(130, 130, 3, 0.2);
  const Frames frames = bar_activations(truth, 4, 3, 31);  // 300 frames
  const HiddenMarkovModel& hmm = *tracker.hmms[0];
  // The last argument selects the feature form, which matches the overload of viterbi that takes
  // rows.
  const auto reference = numpy_viterbi(hmm, hmm.observation_model->log_densities(frames), true);
  const auto decoded = hmm.viterbi(frames);
  // Rules out two empty paths that would compare equal.
  ASSERT_EQ(decoded.first.size(), 300u);
  EXPECT_EQ(decoded.first, reference.first);
  EXPECT_EQ(decoded.second, reference.second);
}
