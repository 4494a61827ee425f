/*
 * Covers the way from activations to labelled beats: the maximum filter, the activation looked up
 * for each beat, the choice of bar phase, the whole tracking stage and a few Torch helpers. The
 * single steps run on short vectors whose results can be worked out by hand. The stage tests feed
 * in synthetic activations and, when a run is rejected, search the log for the reason, because the
 * returned record is merely empty. LogFile points the shared logger at a temporary file for this
 * and has to exist before the call whose lines are read.
 */
#include "BeatTrackingStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <torch/torch.h>

#include "Logger.h"
#include "TorchRuntime.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Captures the file lines of the logger for one test.
class LogFile {
 public:
  // The process id keeps parallel test processes out of each other's file, and a leftover file of
  // the same name is removed so that text() cannot find older lines.
  LogFile() : path(std::filesystem::temp_directory_path() / ("pw_stage_" + std::to_string(::getpid()) + ".log")) {
    std::filesystem::remove(path);
    Logger::logFilePath = path.string();
    Logger::setFileLogging(true);
  }
  ~LogFile() {
    Logger::setFileLogging(false);
    std::filesystem::remove(path);
  }
  // The file once the logger's writer thread has caught up.
  std::string text() const {
    Logger::flush();
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::filesystem::path path;
};

// Beat activations with a peak every `interval` frames over the first
// `activeFrames` frames, then silence up to `frames`.
std::vector<double> pulses(size_t frames, size_t activeFrames, size_t interval) {
  std::vector<double> values(frames, 0.0);
  // The first peak is at frame 10. With 3000 active frames and an interval of 50 the peaks are 10,
  // 60, ..., 2960, which makes 60 beats, or one every 0.5 s at 100 frames per second.
  for (size_t i = 10; i < activeFrames; i += interval) values[i] = 1.0;
  return values;
}

}  // namespace

TEST(MaximumFilter, WindowIsSymmetricAndCutAtTheEnds) {
  const std::vector<double> input{0.1, 0.9, 0.2, 0.0};
  EXPECT_EQ(maximum_filter1d(input, 3), (std::vector<double>{0.9, 0.9, 0.9, 0.2}));
  // An even width of 2 reaches one neighbour on each side, just as 3 does, while 1 reaches none
  // and returns the input.
  EXPECT_EQ(maximum_filter1d(input, 2), (std::vector<double>{0.9, 0.9, 0.9, 0.2}));
  EXPECT_EQ(maximum_filter1d(input, 1), input);
  EXPECT_TRUE(maximum_filter1d({}, 3).empty());
}

TEST(MaximumFilter, NaNNeighboursNeverWinAndNaNStays) {
  const auto out = maximum_filter1d({0.3, kNaN, 0.1}, 3);
  EXPECT_DOUBLE_EQ(out[0], 0.3);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_DOUBLE_EQ(out[2], 0.1);
}

TEST(PrepareBarActivations, RoundsHalvesAwayAndZeroesOutsideOrNaN) {
  std::vector<double> activations(20, 0.0);
  activations[13] = 0.8;  // 0.125 s rounds to frame 13
  activations[5] = kNaN;  // its neighbours 4 and 6 are 0
  activations[8] = kNaN;
  // At 100 frames per second the times land on 12.5, 5, 8 and 500, the last far beyond the 20
  // activations. Every beat keeps its pair, with 0 where no usable value exists, so the pairs stay
  // parallel to the beats.
  const auto pairs = prepare_bar_activations({0.125, 0.05, 0.08, 5.0}, activations, 100.0);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_DOUBLE_EQ(pairs[0].first, 0.125);
  EXPECT_DOUBLE_EQ(pairs[0].second, 0.8);
  EXPECT_DOUBLE_EQ(pairs[1].second, 0.0);  // NaN neighbour passed over
  EXPECT_DOUBLE_EQ(pairs[2].second, 0.0);  // NaN on its own frame
  EXPECT_DOUBLE_EQ(pairs[3].second, 0.0);  // past the end
}

TEST(AlignBeatPositions, PicksTheFirstBestPhaseByTruncatedFrames) {
  std::vector<LabelledBeat> beats;
  // The extra 5 ms puts beat i at frame 50 * i + 0.5, where rounding up would miss the activation
  // at 50 * i. Label 9 is no bar position, so one left unchanged would show.
  for (int i = 0; i < 12; ++i) beats.emplace_back(0.5 * i + 0.005, 9);
  std::vector<double> activations(700, 0.0);
  // Beats 2, 6 and 10 carry the activation, so beat 2 becomes position 1, and counting back gives
  // beat 1 position 4 and beat 0 position 3.
  for (int i : {2, 6, 10}) activations[static_cast<size_t>(50 * i)] = 1.0;
  const auto aligned = alignBeatPositions(beats, activations, 100.0);
  ASSERT_EQ(aligned.size(), 12u);
  EXPECT_EQ(aligned[0].second, 3u);
  EXPECT_EQ(aligned[1].second, 4u);
  EXPECT_EQ(aligned[2].second, 1u);
  EXPECT_DOUBLE_EQ(aligned[5].first, beats[5].first);

  // Each phase covers three of the 12 beats at 0.25, so all four tie and the first one is kept.
  const auto flat = alignBeatPositions(beats, std::vector<double>(700, 0.25), 100.0);
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i].second, i % 4 + 1);

  // 0.125 s truncates to frame 12; a beat past the end adds nothing.
  std::vector<double> onTwelve(13, 0.0);
  onTwelve[12] = 1.0;
  // Rounding 0.125 s to frame 13 would fall outside the 13 values; all phases would then tie at 0
  // and beat 1 would get position 2.
  const auto truncated = alignBeatPositions({{0.0, 0}, {0.125, 0}, {99.0, 0}}, onTwelve, 100.0);
  EXPECT_EQ(truncated[1].second, 1u);
  EXPECT_EQ(truncated[2].second, 2u);
  EXPECT_TRUE(alignBeatPositions({}, activations, 100.0).empty());
}

TEST(TrackingStage, NoBeatsGiveTheEmptyRecord) {
  LogFile log;
  const ProcessResult result =
      processBeatTimesWithBarTracking({std::vector<double>(3000, 0.01), std::vector<double>(3000, 0.0)},
                                      torch::zeros({3000}));
  EXPECT_TRUE(result.beatTimes.empty() && result.beats.empty() && result.beats_aligned.empty());
  EXPECT_FALSE(result.stableBPM);
  EXPECT_NE(log.text().find("Beat tracking failed, no beats detected"), std::string::npos);
}

TEST(TrackingStage, TempoCoversTheWholeActivationSequence) {
  // 120 BPM for the first 30 s: over 30 s that is about 120 BPM and passes;
  // padded with silence to 2 minutes it counts as about 30 BPM and fails.
  for (const auto& [frames, passes] : {std::pair<size_t, bool>{3000, true}, {12000, false}}) {
    // A new log for each round keeps the second search from seeing lines of the first.
    LogFile log;
    const auto beat = pulses(frames, 3000, 50);
    std::vector<double> downbeat(frames, 0.0);
    const ProcessResult result = processBeatTimesWithBarTracking({beat, downbeat}, torch::rand({int64_t(frames)}));
    EXPECT_EQ(!result.beatTimes.empty(), passes) << frames;
    if (passes) {
      // The bar tracker repeats the last beat with the next position.
      ASSERT_GE(result.beats.size(), 2u);
      const auto& last = result.beats.back();
      const auto& before = result.beats[result.beats.size() - 2];
      EXPECT_DOUBLE_EQ(last.first, before.first);
      // The remainder wraps the bar: position 4 is followed by 1, position 2 by 3.
      EXPECT_EQ(last.second, before.second % 4 + 1);
    } else {
      EXPECT_NE(log.text().find("Beat tracking detected too slow tempo: 30.000000 BPM (minimum: 40 BPM)"),
                std::string::npos)
          << log.text();
    }
  }
}

TEST(TrackingStage, SingleBeatHasTempoZero) {
  LogFile log;
  std::vector<double> beat(3000, 0.0);
  // One beat spans no interval, so it is rejected as too slow rather than as a run without beats.
  beat[1500] = 1.0;
  const ProcessResult result = processBeatTimesWithBarTracking({beat, std::vector<double>(3000, 0.0)},
                                                               torch::zeros({3000}));
  EXPECT_TRUE(result.beatTimes.empty());
  EXPECT_NE(log.text().find("too slow tempo: 0.000000 BPM"), std::string::npos) << log.text();
}

TEST(TorchRuntime, TensorToVectorAndDefaultRecord) {
  const auto values = tensor_to_vector(torch::arange(1, 7, torch::kFloat32).reshape({2, 3}));
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(tensor_to_vector(torch::tensor({7}, torch::kInt64)), std::vector<double>{7});
  const ProcessResult empty;
  EXPECT_TRUE(empty.beatTimes.empty() && empty.beats.empty() && empty.beats_aligned.empty());
  EXPECT_FALSE(empty.stableBPM);
  EXPECT_EQ(empty.processTime, 0.0);
}

TEST(TorchRuntime, CpuDeviceIsChosenAndCleanupPauses) {
  LogFile log;
  const c10::Device device = chooseDevice();
  EXPECT_TRUE(device.is_cpu());
  EXPECT_EQ(device.index(), -1);
  EXPECT_NE(log.text().find("] Using CPU device "), std::string::npos) << log.text();
  const auto start = std::chrono::steady_clock::now();
  clearTorchCache(device);
  // Only a lower bound is checked, since a sleeping thread may wake later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}
