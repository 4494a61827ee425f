#include "BeatPipeline.h"

#include <torch/torch.h>

#include <cstdint>
#include <utility>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "BeatTrackingStage.h"
#include "BlockShare.h"
#include "FoldEnsemble.h"
#include "HierarchicalTimer.h"
#include "LogMelFeatures.h"
#include "Logger.h"
#include "MelFeatures.h"
#include "OneThreadScope.h"
#include "OnsetDetection.h"
#include "SlicedMel.h"
#include "TorchRuntime.h"

namespace {
constexpr int64_t kSampleRate = 44100;
constexpr int64_t kHopLength = 441;
constexpr int64_t kFftSize = 2048;
constexpr int64_t kChunkSeconds = 600;
constexpr int64_t kModelPadFrames = 2;
// Log-mel frames are computed ten seconds at a time: a block's half
// megabyte stays in the core's cache between its two passes, and a block is
// what one thread takes of the pass, so also the most a helper stopped in
// mid-block can hold it up.
constexpr int64_t kLogMelBlockFrames = 1000;
// The mel frames of a chunk are written 150 s at a time, so that the samples
// behind each run can be let go before the next: otherwise the first chunk's
// frames (31 MB) join the whole signal at the peak. A multiple of the slice
// length, so the runs are sliced as the chunk is whole.
constexpr int64_t kMelRunFrames = 60 * kMelSliceFrames;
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

// Hands the whole pages of [from, to) back to the system. Their contents are
// gone afterwards, so this is only for samples nothing reads again.
void returnPages(const float* from, const float* to) {
#if defined(__unix__) || defined(__APPLE__)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(to) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)from;
  (void)to;
#endif
}

// With `consumed` set, the samples of each chunk are returned to the system
// as its frames are written: a chunk reads only its own samples, and a run of
// its frames none before melFirstSample of the run's first frame.
at::Tensor melOfChunks(const std::vector<float>& samples, MelSpectrogramImpl* melModule, int64_t chunkSeconds,
                       bool consumed) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t chunkSize = chunkSeconds * kSampleRate;
  Logger::info("Processing audio in chunks. Total samples:", n, "Chunk size (samples):", chunkSize);
  struct Chunk {
    int64_t start, end, frames, firstFrame;
  };
  std::vector<Chunk> chunks;
  int64_t total = 0;
  for (int64_t start = 0; start < n; start += chunkSize) {
    int64_t end = std::min(start + chunkSize, n);
    // A remainder the reflection pad cannot take joins this chunk instead.
    if (n - end > 0 && n - end <= kFftSize / 2) end = n;
    // The centred frame at a chunk's end is the next chunk's first frame;
    // keeping both would shift every later frame by 441 samples.
    const int64_t frames = end < n ? (end - start) / kHopLength : melFrameCount(*melModule, end - start);
    chunks.push_back({start, end, frames, total});
    total += frames;
    if (end == n) break;
  }
  // Every chunk writes its frames straight into the one result, which is
  // laid out frame by frame: a slice writes whole rows, the log-mel input
  // keeps that order, and the onset median reduces over bands that lie side
  // by side instead of copying the envelope to get them so.
  at::Tensor mel = torch::empty({total, melModule->n_mels}, torch::kFloat32).t();
  for (const Chunk& chunk : chunks) {
    const int64_t number = chunk.start / chunkSize + 1;
    Logger::info("Processing chunk", number, "Start sample:", chunk.start, "End sample:", chunk.end);
    // The chunk is read where it lies, not copied.
    const at::Tensor signal = torch::from_blob(const_cast<float*>(samples.data() + chunk.start),
                                               {chunk.end - chunk.start}, torch::kFloat32);
    const float* const begin = samples.data() + chunk.start;
    for (int64_t first = 0; first < chunk.frames; first += kMelRunFrames) {
      const int64_t count = std::min(kMelRunFrames, chunk.frames - first);
      melSpectrogramInto(*melModule, signal, mel.slice(1, chunk.firstFrame + first, chunk.firstFrame + first + count),
                         kMelSliceFrames, first);
      const int64_t unread = melFirstSample(*melModule, first + count);
      if (consumed && unread > 0) returnPages(begin, begin + std::min(unread, chunk.end - chunk.start));
    }
    if (consumed) returnPages(begin, samples.data() + chunk.end);
    Logger::info("Chunk", number, "processed successfully");
  }
  Logger::info("All chunks processed. Total chunks:", static_cast<int64_t>(chunks.size()));
  // An empty signal makes no chunk; joining no chunks is refused in the
  // library's own words, which is how callers learn of it.
  if (chunks.empty()) torch::cat(std::vector<at::Tensor>{}, 1);
  return mel;
}
}  // namespace

at::Tensor generateMelSpectrogram(const std::vector<float>& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds) {
  return melOfChunks(samples, melModule.get(), chunkSeconds, false);
}

at::Tensor generateMelSpectrogram(std::vector<float>&& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds) {
  const std::vector<float> owned = std::move(samples);
  return melOfChunks(owned, melModule.get(), chunkSeconds, true);
}

at::Tensor logMelModelInput(LogMelSpectrogramImpl& logMel, const at::Tensor& mel) {
  const int helpers = blockHelpers();
  const OneThreadScope oneThread;
  const int64_t frames = mel.size(1);
  // Only the pad frames are zeroed: the blocks write every other row, and
  // zeroing 30 MB first would be a pass of its own on one thread.
  at::Tensor input = torch::empty({1, 1, frames + 2 * kModelPadFrames, mel.size(0)}, mel.options());
  const at::Tensor rows = input[0][0];
  rows.narrow(0, 0, kModelPadFrames).zero_();
  rows.narrow(0, kModelPadFrames + frames, kModelPadFrames).zero_();
  // A spectrogram laid out frame by frame (as the pipeline makes it) is
  // scaled straight into the rows and taken to its logarithm there: the
  // same values as the module's two passes and copy, without their
  // temporaries.
  const at::Tensor byFrame = mel.t();
  const bool frameMajor = byFrame.is_contiguous();
  shareBlocks(frames, kLogMelBlockFrames, helpers, [&](int64_t first, int64_t count) {
    at::Tensor into = rows.narrow(0, kModelPadFrames + first, count);
    if (frameMajor) {
      at::mul_out(into, byFrame.narrow(0, first, count), logMel.multiplier);
      into.log1p_();
    } else {
      into.copy_(logMel.compute_from_mel(mel.narrow(1, first, count)));
    }
  });
  return input;
}

namespace {
// `owned`, when given, holds the samples themselves: the pipeline may then
// let go of them as soon as the mel spectrogram has read them, since no later
// step reads the signal.
ProcessResult runPipeline(const std::vector<float>& samples, std::vector<float>* owned, const std::string& pathTemplate,
                          int32_t numFolds) {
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

  at::Tensor mel = timedStep("Mel spectrogram processing", [&] {
    return owned != nullptr ? generateMelSpectrogram(std::move(*owned), melModule, kChunkSeconds)
                            : generateMelSpectrogram(samples, melModule, kChunkSeconds);
  });
  at::Tensor input =
      timedStep("Log mel spectrogram processing", [&] { return logMelModelInput(*logMelModule, mel); });
  at::Tensor onset = timedStep("Onset detection processing", [&] { return onsetModule->compute_from_mel(mel); });
  // Detection needs only the model input and tracking only the onset
  // envelope: the mel spectrogram goes before the models run.
  mel = at::Tensor();
  Logger::info("Mel spectrogram created with size", input.size(2) - 2 * kModelPadFrames, "x", input.size(3));

  BeatDectorResult detection =
      timedStep("Beat detection", [&] { return detectBeats(input, pathTemplate, numFolds, device); });
  input = at::Tensor();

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
}  // namespace

ProcessResult processAudio(const std::vector<float>& samples, const std::string& pathTemplate, int32_t numFolds) {
  return runPipeline(samples, nullptr, pathTemplate, numFolds);
}

ProcessResult processAudio(std::vector<float>&& samples, const std::string& pathTemplate, int32_t numFolds) {
  std::vector<float> owned = std::move(samples);
  return runPipeline(owned, &owned, pathTemplate, numFolds);
}
