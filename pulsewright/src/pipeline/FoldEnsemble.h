#pragma once
// Beat detection over every fold model and every chunk of a track.
//
// Threads: the analysis worker only, under torchGlobalMutex.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "BeatDetector.h"

// The longest frame run one forward pass sees.
constexpr int64_t kMaxDetectionFrames = 60000;

// Frame ranges [first, second) of the chunks of `frames` frames: ceil(F /
// 60000) chunks of ceil(F / count) frames, the last possibly shorter.
std::vector<std::pair<int64_t, int64_t>> detectionChunks(int64_t frames);

// The path of fold `fold`: the first "0.pt" of the template replaced by the
// fold's number and ".pt". Throws std::invalid_argument naming the template
// when it holds no "0.pt".
std::string foldModelPath(const std::string& pathTemplate, int32_t fold);

// `features` is [1, 1, F, 128] with F >= 1. Runs every fold on every chunk
// (each but the last seen with the 4 frames after it, its output cut to the
// chunk's length), averages the folds pairwise chunk by chunk, joins the
// chunks and zeroes NaNs. A fold count of 0 or less gives an empty record. Throws
// std::invalid_argument for a template without "0.pt", std::runtime_error for
// a missing fold file or fold outputs of different lengths, and what loading
// or inference throws.
BeatDectorResult detectBeats(const at::Tensor& features, const std::string& pathTemplate, int32_t numFolds,
                             c10::Device device);

// A detector for one model file, in half precision where the device has it.
std::unique_ptr<BeatDetector> initializeBeatDetector(const std::string& path, c10::Device device);

// (a[i] + b[i]) * 0.5 over a's length; b must be at least as long as a
// (std::invalid_argument otherwise).
std::vector<double> averageLogits(const std::vector<double>& a, const std::vector<double>& b);
