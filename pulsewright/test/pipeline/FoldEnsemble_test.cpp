/*
 * Checks how one input is run through several fold models and reduced to one list of beat and one
 * of downbeat activations. The building blocks come first: splitting long inputs into chunks,
 * deriving each fold's file name and averaging two lists. The detectBeats tests then use them
 * together on small models with known outputs, including missing files, zero folds, NaN, unequal
 * lengths and the joins between chunks.
 */
#include "FoldEnsemble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <torch/torch.h>

#include "ModelFolder.h"

namespace {
const c10::Device kCpu(c10::DeviceType::CPU, -1);

// Random values will do where the expected result depends on the frame count alone.
at::Tensor features(int64_t frames) { return torch::rand({1, 1, frames, 128}); }

std::vector<int64_t> lengths(const std::vector<std::pair<int64_t, int64_t>>& chunks) {
  std::vector<int64_t> out;
  for (const auto& [start, end] : chunks) out.push_back(end - start);
  return out;
}
}  // namespace

TEST(DetectionChunks, SpreadFramesEvenly) {
  EXPECT_EQ(lengths(detectionChunks(60000)), std::vector<int64_t>{60000});
  // One frame over 60000 forces a second chunk. The chunk length is the quotient rounded up, 60001
  // / 2 to 30001, and the last chunk takes what is left.
  EXPECT_EQ(detectionChunks(60001), (std::vector<std::pair<int64_t, int64_t>>{{0, 30001}, {30001, 60001}}));
  EXPECT_EQ(lengths(detectionChunks(120001)), (std::vector<int64_t>{40001, 40001, 39999}));
  EXPECT_EQ(lengths(detectionChunks(4)), std::vector<int64_t>{4});
  EXPECT_TRUE(detectionChunks(0).empty());
}

TEST(FoldModelPath, ReplacesTheFirstMarker) {
  EXPECT_EQ(foldModelPath("beat_fold_0.pt", 0), "beat_fold_0.pt");
  EXPECT_EQ(foldModelPath("beat_fold_0.pt", 2), "beat_fold_2.pt");
  // The marker is "0.pt", so the 1 in front of it stays and fold 2 gives model12.pt, not
  // model2.pt.
  EXPECT_EQ(foldModelPath("model10.pt", 2), "model12.pt");
  EXPECT_EQ(foldModelPath("a0.pt0.pt", 3), "a3.pt0.pt");
  // Fold 0 would leave the name unchanged, but a template without the marker is still refused.
  EXPECT_THROW(foldModelPath("model.pt", 0), std::invalid_argument);
}

TEST(AverageLogits, PairwiseMeanOverTheFirstLength) {
  // The first list sets the length: the 9.0 has no partner and is ignored, whereas a shorter
  // second list throws.
  EXPECT_EQ(averageLogits({0.2, 1.0}, {0.6, 0.0, 9.0}), (std::vector<double>{0.4, 0.5}));
  EXPECT_TRUE(averageLogits({}, {1.0}).empty());
  EXPECT_THROW(averageLogits({1.0, 2.0}, {1.0}), std::invalid_argument);
}

TEST(DetectBeats, RunningPairwiseMeanOfTheFolds) {
  const auto two = detectBeats(features(50), testModel("const_0.pt"), 2, kCpu);
  ASSERT_EQ(two.beat_activations.size(), 50u);
  EXPECT_NEAR(two.beat_activations[7], 0.4, 1e-6);
  EXPECT_NEAR(two.downbeat_activations[7], 0.2, 1e-6);
  const auto three = detectBeats(features(50), testModel("const_0.pt"), 3, kCpu);
  // Folds are averaged one after another, so the last weighs most: 0.2 and 0.6 give 0.4, then 0.4
  // and 1.0 give 0.7, where a plain mean would be 0.6.
  EXPECT_NEAR(three.beat_activations[49], 0.7, 1e-6);
}

TEST(DetectBeats, TemplateAndFoldFilesAreCheckedBeforeLoading) {
  try {
    detectBeats(features(20), testModel("const.pt"), 1, kCpu);
    FAIL() << "template without marker accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr(testModel("const.pt")));
  }
  try {
    detectBeats(features(20), testModel("const_0.pt"), 4, kCpu);
    FAIL() << "missing fold accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Model file not found: " + testModel("const_3.pt"));
  }
}

TEST(DetectBeats, NoFoldsGiveNothingAndNaNBecomesZero) {
  const auto none = detectBeats(features(20), testModel("const_0.pt"), 0, kCpu);
  EXPECT_TRUE(none.beat_activations.empty() && none.downbeat_activations.empty());
  const auto nan = detectBeats(features(20), testModel("nan_0.pt"), 1, kCpu);
  ASSERT_EQ(nan.beat_activations.size(), 20u);
  for (double value : nan.beat_activations) EXPECT_EQ(value, 0.0);
}

TEST(DetectBeats, FoldsOfDifferentLengthsAreRejected) {
  // const_short_1.pt gives one value fewer than fold 0 of this template.
  const std::string fold0 = copiedModel("const_0.pt", "mixed_0.pt");
  copiedModel("const_short_1.pt", "mixed_1.pt");
  // averageLogits throws std::invalid_argument for a short list, which is not a
  // std::runtime_error, so detectBeats has to report the mismatch itself.
  EXPECT_THROW(detectBeats(features(30), fold0, 2, kCpu), std::runtime_error);
}

TEST(DetectBeats, ChunkBordersNeitherDropNorRepeatFrames) {
  // 120005 padded frames: three chunks. Band 0 of frame f holds f.
  const int64_t frames = 120005;
  at::Tensor input = torch::zeros({1, 1, frames, 128});
  // A float32 holds whole numbers exactly up to 16,777,216, so frame numbers can be compared
  // without a tolerance.
  input.select(3, 0).copy_(torch::arange(frames, torch::kFloat32).reshape({1, 1, frames}));

  // A model reading two frames of context on each side: output j is frame
  // j + 2, so the joined output must be 2, 3, ..., frames - 3 without a gap.
  const auto context = detectBeats(input, testModel("context_0.pt"), 1, kCpu);
  ASSERT_EQ(context.beat_activations.size(), static_cast<size_t>(frames - 4));
  for (size_t j = 0; j < context.beat_activations.size(); ++j) {
    ASSERT_EQ(context.beat_activations[j], static_cast<double>(j + 2)) << j;
  }

  // A model with a value per input frame: as many values as frames, each
  // chunk counting from its own start.
  const auto index = detectBeats(input, testModel("frame_index_0.pt"), 1, kCpu);
  ASSERT_EQ(index.beat_activations.size(), static_cast<size_t>(frames));
  // Chunks of 40002, 40002 and 40001 frames.
  EXPECT_EQ(index.beat_activations[40001], 40001.0);
  EXPECT_EQ(index.beat_activations[40002], 0.0);
  // The last chunk starts at 80004, so the final frame counts as 40000 and its downbeat value is
  // 80000.
  EXPECT_EQ(index.downbeat_activations[frames - 1], 2.0 * (frames - 1 - 80004));
}
