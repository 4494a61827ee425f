#include "BeatPipeline.h"

#include <torch/torch.h>

#include "BeatTrackingStage.h"
#include "FoldEnsemble.h"
#include "HierarchicalTimer.h"
#include "LogMelFeatures.h"
#include "Logger.h"
#include "MelFeatures.h"
#include "OnsetDetection.h"
#include "TorchRuntime.h"

namespace {
constexpr int64_t kSampleRate = 44100;
constexpr int64_t kHopLength = 441;
constexpr int64_t kFftSize = 2048;
constexpr int64_t kChunkSeconds = 600;
constexpr int64_t kModelPadFrames = 2;
constexpr double kFrameRate = 100.0;
const std::string kTimer = "AudioProcessing";

// Brackets one stage with the step timer. A stage that throws leaves its step
// open, and the worker's completion handler empties the timer.
template <typename Stage>
auto timedStep(const std::string& name, Stage&& stage) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startStep(kTimer, name);
  auto value = stage();
  timer.endStep(kTimer, name);
  return value;
}
}  // namespace

at::Tensor generateMelSpectrogram(const std::vector<float>& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t chunkSize = chunkSeconds * kSampleRate;
  Logger::info("Processing audio in chunks. Total samples:", n, "Chunk size (samples):", chunkSize);
  std::vector<at::Tensor> parts;
  for (int64_t start = 0; start < n; start += chunkSize) {
    int64_t end = std::min(start + chunkSize, n);
    // A remainder the reflection pad cannot take joins this chunk instead.
    if (n - end > 0 && n - end <= kFftSize / 2) end = n;
    const int64_t number = start / chunkSize + 1;
    Logger::info("Processing chunk", number, "Start sample:", start, "End sample:", end);
    at::Tensor chunk = torch::from_blob(const_cast<float*>(samples.data() + start), {end - start}, torch::kFloat32)
                           .clone();
    at::Tensor mel = melModule->forward(chunk);
    // The centred frame at the chunk's end is the next chunk's first frame;
    // keeping both would shift every later frame by 441 samples.
    if (end < n) mel = mel.slice(1, 0, (end - start) / kHopLength);
    parts.push_back(mel);
    Logger::info("Chunk", number, "processed successfully");
    if (end == n) break;
  }
  Logger::info("All chunks processed. Total chunks:", static_cast<int64_t>(parts.size()));
  return torch::cat(parts, 1);
}

at::Tensor padModelInput(const at::Tensor& logmel) {
  return torch::constant_pad_nd(logmel.unsqueeze(0).unsqueeze(0), {0, 0, kModelPadFrames, kModelPadFrames}, 0.0);
}

ProcessResult processAudio(const std::vector<float>& samples, const std::string& pathTemplate, int32_t numFolds) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer(kTimer);
  Logger::info("Starting audio processing with", std::to_string(samples.size()), "samples");
  ProcessResult result;
  const c10::Device device = chooseDevice();

  auto melModule = std::make_shared<MelSpectrogramImpl>(kSampleRate, kFftSize, -1, kHopLength, 30.0, 11000.0, 0, 128,
                                                        1.0, "frame_length", true, "reflect", "", "slaney",
                                                        torch::kFloat32);
  auto logMelModule = std::make_shared<LogMelSpectrogramImpl>(1000.0);
  auto onsetModule = std::make_shared<OnsetDetectionImpl>(1);

  at::Tensor mel = timedStep("Mel spectrogram processing",
                             [&] { return generateMelSpectrogram(samples, melModule, kChunkSeconds); });
  at::Tensor logmel = timedStep("Log mel spectrogram processing", [&] { return logMelModule->compute_from_mel(mel); });
  at::Tensor onset = timedStep("Onset detection processing", [&] { return onsetModule->compute_from_mel(mel); });
  at::Tensor input = padModelInput(logmel);
  Logger::info("Mel spectrogram created with size", logmel.size(0), "x", logmel.size(1));

  BeatDectorResult detection =
      timedStep("Beat detection", [&] { return detectBeats(input, pathTemplate, numFolds, device); });
  input = at::Tensor();
  mel = at::Tensor();
  logmel = at::Tensor();

  result = timedStep("Downbeat tracking", [&] {
    ProcessResult tracked = processBeatTimesWithBarTracking(detection, onset);
    tracked.beats_aligned = alignBeatPositions(tracked.beats_aligned, detection.downbeat_activations, kFrameRate);
    return tracked;
  });
  onset = at::Tensor();
  clearTorchCache(device);
  timer.endTimer(kTimer);
  return result;
}
