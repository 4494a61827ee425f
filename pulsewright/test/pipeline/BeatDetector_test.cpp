/*
 * Runs small model files through BeatDetector and checks when a sigmoid is applied, how batch
 * items become records, and at which stage an unusable model raises an error. The last test builds
 * a TorchModel directly to see which device and precision it settles on.
 */
#include "BeatDetector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <torch/torch.h>

#include "ModelFolder.h"

namespace {
const c10::Device kCpu(c10::DeviceType::CPU, -1);

// An empty result means the model loaded. A c10::Error is not a std::runtime_error and would pass
// through, so the loader has to translate it.
std::string loadError(const std::string& path) {
  try {
    BeatDetector detector(path, kCpu, false);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}
}  // namespace

TEST(BeatDetector, SigmoidOnlyForFoldPaths) {
  const at::Tensor batch = torch::zeros({1, 1, 30, 128});
  BeatDetector raw(testModel("const_1.pt"), kCpu, false);
  // Both files hold the same model, yet only the path containing "fold" gets the sigmoid: 0.6
  // stays 0.6 in one and becomes about 0.6457 in the other.
  BeatDetector fold(copiedModel("const_1.pt", "const_fold_1.pt"), kCpu, false);
  EXPECT_NEAR(raw.process_audio_batch(batch)[0].beat_activations[3], 0.6, 1e-6);
  EXPECT_NEAR(fold.process_audio_batch(batch)[0].beat_activations[3], 1.0 / (1.0 + std::exp(-0.6)), 1e-6);
  EXPECT_NEAR(fold.process_audio_batch(batch)[0].downbeat_activations[3], 1.0 / (1.0 + std::exp(-0.3)), 1e-6);
}

TEST(BeatDetector, OneRecordPerBatchItemInOrder) {
  at::Tensor batch = torch::zeros({2, 1, 40, 128});
  // Item 0 stays at zero, so swapped or mixed records would show. The model uses two frames of
  // context on each side, hence 36 values from 40 frames.
  batch[1].fill_(1.0);
  BeatDetector detector(testModel("context_0.pt"), kCpu, false);
  const auto records = detector.process_audio_batch(batch);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].beat_activations, std::vector<double>(36, 0.0));
  EXPECT_EQ(records[1].beat_activations, std::vector<double>(36, 1.0));
  EXPECT_EQ(records[1].downbeat_activations, std::vector<double>(36, 1.5));
}

TEST(BeatDetector, LoadFailuresCarryThePrefixWithoutBacktrace) {
  for (const std::string& model : {std::string("needs_100_0.pt"), std::string("missing_0.pt")}) {
    const std::string message = loadError(testModel(model));
    EXPECT_THAT(message, testing::StartsWith("Error loading model: ")) << model;
    EXPECT_THAT(message, testing::Not(testing::HasSubstr("frame #"))) << message;
  }
}

TEST(BeatDetector, SingleTensorOutputFailsAtInference) {
  // Loading succeeds; the output type is noticed only when a batch is processed.
  BeatDetector detector(testModel("single_tensor_0.pt"), kCpu, false);
  try {
    detector.process_audio_batch(torch::zeros({1, 1, 10, 128}));
    FAIL() << "a single tensor was accepted";
  } catch (const c10::Error& error) {
    EXPECT_THAT(error.msg(), testing::HasSubstr("Expected Tuple but got Tensor"));
  }
}

TEST(BeatDetector, HalfPrecisionOnTheCpuFallsBackWithAWarning) {
  testing::internal::CaptureStdout();
  TorchModel model(testModel("const_0.pt"), c10::Device(c10::DeviceType::CUDA, 0), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: FP16 not supported on CPU, falling back to FP32\n");
  EXPECT_FALSE(model.use_fp16);
  EXPECT_TRUE(model.device.is_cpu());
  EXPECT_EQ(model.device.index(), -1);
}
