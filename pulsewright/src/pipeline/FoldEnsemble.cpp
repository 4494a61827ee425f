/*
 * Runs an ensemble of beat models over a long feature tensor and returns one activation sequence
 * per output kind. The frame axis is split into near-equal chunks; for each chunk every fold's
 * model is loaded, run and released in turn, and its output is averaged into the chunk's record.
 * The chunk records are then joined in time order and cleared of NaN. Only one model is held at a
 * time, at the price of loading each fold again for every chunk.
 */
#include "FoldEnsemble.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "Logger.h"
#include "Messages.h"
#include "TensorLogFormat.h"
#include "TorchRuntime.h"

namespace {
// The digit is part of the marker, so a template has to name fold 0: "fold_0.pt" becomes
// "fold_3.pt" for fold 3. The first match in the path is the one replaced.
const std::string kFoldMarker = "0.pt";
// The driver pads the frame axis by two frames at each end for the models'
// context. A chunk that is not the last is given the four frames after it as
// well and its output is cut to its own length, so a model that consumes the
// context (four frames fewer out than in) loses no frame at a chunk border,
// and one that gives a value per input frame yields exactly what an unchunked
// run would.
constexpr int64_t kContextFrames = 4;

const char* deviceName(c10::Device device) {
  if (device.is_mps()) return "MPS";
  if (device.is_cuda()) return "CUDA";
  return "CPU";
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Only shortens. For a chunk of N frames given N + 4, a model with one value per frame is cut back
// to N, and one that consumes the context already returns N and is left alone.
void cutTo(BeatDectorResult& record, size_t length) {
  if (record.beat_activations.size() > length) record.beat_activations.resize(length);
  if (record.downbeat_activations.size() > length) record.downbeat_activations.resize(length);
}

void zeroNaNs(std::vector<double>& values) {
  for (double& value : values) {
    if (std::isnan(value)) value = 0.0;
  }
}

// Folds of one template must agree on the length of their outputs; averaging
// sequences of different lengths would read past the shorter one.
void averageInto(BeatDectorResult& accumulator, const BeatDectorResult& fold, const std::string& path) {
  // Checked here because averageLogits accepts a longer second sequence and would silently drop
  // its tail.
  if (fold.beat_activations.size() != accumulator.beat_activations.size() ||
      fold.downbeat_activations.size() != accumulator.downbeat_activations.size()) {
    throw std::runtime_error(pulsewright::texts::foldLengthMismatch(path, fold.beat_activations.size(),
                                                          accumulator.beat_activations.size()));
  }
  // Each fold is averaged with the running result, so three folds weigh 1/4, 1/4 and 1/2, and
  // their order affects the outcome.
  accumulator.beat_activations = averageLogits(accumulator.beat_activations, fold.beat_activations);
  accumulator.downbeat_activations = averageLogits(accumulator.downbeat_activations, fold.downbeat_activations);
}
}  // namespace

std::vector<std::pair<int64_t, int64_t>> detectionChunks(int64_t frames) {
  std::vector<std::pair<int64_t, int64_t>> chunks;
  if (frames <= 0) return chunks;
  // Both divisions round up, which spreads the frames evenly instead of leaving a short last
  // chunk, and size never exceeds the limit. Were the limit 1000, 2500 frames would give three
  // chunks of size 834: 0-834, 834-1668 and 1668-2500.
  const int64_t count = (frames + kMaxDetectionFrames - 1) / kMaxDetectionFrames;
  const int64_t size = (frames + count - 1) / count;
  for (int64_t start = 0; start < frames; start += size) chunks.emplace_back(start, std::min(start + size, frames));
  return chunks;
}

std::string foldModelPath(const std::string& pathTemplate, int32_t fold) {
  const size_t marker = pathTemplate.find(kFoldMarker);
  if (marker == std::string::npos) throw std::invalid_argument(pulsewright::texts::invalidModelTemplate(pathTemplate));
  std::string path = pathTemplate;
  path.replace(marker, kFoldMarker.size(), std::to_string(fold) + ".pt");
  return path;
}

std::unique_ptr<BeatDetector> initializeBeatDetector(const std::string& path, c10::Device device) {
  Logger::info("Initializing beat detector with model:", path, "on device", deviceName(device));
  // The last argument requests half precision.
  return std::make_unique<BeatDetector>(path, device, true);
}

std::vector<double> averageLogits(const std::vector<double>& a, const std::vector<double>& b) {
  // The result has the length of the first sequence, so the second must reach at least that far.
  if (b.size() < a.size()) throw std::invalid_argument("averageLogits: second sequence shorter than the first");
  std::vector<double> mean(a.size());
  for (size_t i = 0; i < a.size(); ++i) mean[i] = (a[i] + b[i]) * 0.5;
  return mean;
}

BeatDectorResult detectBeats(const at::Tensor& features, const std::string& pathTemplate, int32_t numFolds,
                             c10::Device device) {
  BeatDectorResult result;
  Logger::info("Starting beat detection with", numFolds, "folds");
  Logger::info("Input feature", features);
  // The frame axis is dimension 2, so size(2) below needs at least three dimensions.
  if (features.dim() < 3) throw std::invalid_argument(pulsewright::texts::kFeaturesShape);
  const int64_t frames = features.size(2);
  const auto chunks = detectionChunks(frames);
  const int64_t nominal = chunks.empty() ? 0 : chunks.front().second - chunks.front().first;
  Logger::info("Processing in", static_cast<int64_t>(chunks.size()), "chunks of approximately", nominal,
               "frames each");

  std::vector<BeatDectorResult> chunkRecords;
  for (const auto& [start, end] : chunks) {
    Logger::info("Processing chunk", start, "to", end);
    const bool last = end == frames;
    // The slice is a view, not a copy. Near the end fewer than four frames may follow, hence the
    // clamp to frames.
    const at::Tensor chunk = features.slice(2, start, last ? end : std::min(end + kContextFrames, frames), 1);
    BeatDectorResult accumulator;
    for (int32_t fold = 0; fold < numFolds; ++fold) {
      std::string path;
      try {
        path = foldModelPath(pathTemplate, fold);
      } catch (const std::invalid_argument&) {
        Logger::info("Invalid model path template:", pathTemplate);
        throw;
      }
      // Tested before loading so that a missing fold gets its own message rather than the tensor
      // library's. Earlier folds have already run by then.
      if (!std::ifstream(path).is_open()) {
        Logger::info("Model file not found:", path);
        throw std::runtime_error(pulsewright::texts::modelFileNotFound(path));
      }
      Logger::info("Processing fold", std::to_string(fold + 1) + "/" + std::to_string(numFolds));
      {
        // The inner scope destroys the detector before clearTorchCache runs; otherwise the model's
        // memory would still be in use at that point.
        std::unique_ptr<BeatDetector> detector = initializeBeatDetector(path, device);
        std::vector<BeatDectorResult> records = detector->process_audio_batch(chunk);
        if (records.empty()) throw std::runtime_error(pulsewright::texts::foldWithoutItems(path));
        // Cut before averaging, so that the folds are compared and averaged at the chunk's own
        // length.
        if (!last) cutTo(records.front(), static_cast<size_t>(end - start));
        // An empty accumulator marks the first fold, whose record is taken over whole instead of
        // being averaged with nothing.
        if (accumulator.beat_activations.empty() && accumulator.downbeat_activations.empty()) {
          accumulator = std::move(records.front());
        } else {
          averageInto(accumulator, records.front(), path);
        }
      }
      clearTorchCache(device);
    }
    chunkRecords.push_back(std::move(accumulator));
  }

  if (!chunkRecords.empty()) {
    result = std::move(chunkRecords.front());
    for (size_t k = 1; k < chunkRecords.size(); ++k) {
      append(result.beat_activations, chunkRecords[k].beat_activations);
      append(result.downbeat_activations, chunkRecords[k].downbeat_activations);
    }
  }
  // Done after averaging, so a NaN from one fold makes that frame 0 rather than half of the other
  // folds' value.
  zeroNaNs(result.beat_activations);
  zeroNaNs(result.downbeat_activations);
  Logger::info("Beat detection completed successfully");
  return result;
}
