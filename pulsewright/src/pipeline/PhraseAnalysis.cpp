/*
 * Turns a mono track and its beat times into a phrase reply. Beats are snapped to a 256-sample
 * grid, a window centred on each is cut from edge-padded audio, the windows become a decibel-mel
 * batch, the client's model turns that batch into embeddings, and these go to the endpoint with
 * the beat times. Large tensors are handed from stage to stage and dropped early, so that the
 * batches do not pile up in memory. The stages share the singleton step timer, and their failure
 * path ends "Main", so analyzePhrases starts "Main" before it calls them.
 */
#include "PhraseAnalysis.h"

#include <torch/script.h>
#include <torch/torch.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "AmplitudeToDB.h"
#include "BeatFrames.h"
#include "HierarchicalTimer.h"
#include "Logger.h"
#include "MelFeatures.h"
#include "Messages.h"
#include "SlicedMel.h"
#include "TensorLogFormat.h"
#include "TorchRuntime.h"

namespace {

constexpr int64_t kSampleRate = 22050;
constexpr int64_t kNfft = 1024;
constexpr int64_t kHopLength = 256;
constexpr int64_t kNMels = 64;
constexpr int32_t kEdgePadding = 8191;
// The length also fixes the frame count: with centred frames, 1 + floor(16382 / 256) = 64 frames
// come out per window, while two more samples (16384) would give 65 and change the shape the model
// is fed.
constexpr int64_t kWindowLength = 2 * kEdgePadding;
constexpr int kMaxBeats = 1500;

// segmentWindows reads both vectors with one index, so they must stay equally long and in the same
// order.
struct Beats {
  std::vector<float> times;     // final grid times, one per kept frame
  std::vector<int> positions;   // sample index of each
};

// Quantises the beats by going from seconds to hop frames and back. A beat at 0.5 s lies at 0.5 *
// 22050 / 256 = 43.07, so it becomes frame 43, whose time is about 0.4992 s and whose sample is
// about 43 * 256 = 11008.
Beats beatPositions(const std::vector<float>& beatTimes) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("BeatProcessing");
  Logger::info("Processing beat frames...");
  Logger::info("beat_times:", beatTimes);
  timer.startStep("BeatProcessing", "ConvertToFrames");
  std::vector<int> frames = time_to_frames(beatTimes, kSampleRate, kHopLength);
  Logger::info("Original beat frames converted:", frames.size(), "frames");
  timer.endStep("BeatProcessing", "ConvertToFrames");
  timer.startStep("BeatProcessing", "FixFrames");
  frames = fix_frames(frames, 0, std::nullopt, true);
  Logger::info("Fixed beat frames:", frames.size(), "frames");
  timer.endStep("BeatProcessing", "FixFrames");
  timer.startStep("BeatProcessing", "Downsample");
  // The cap is applied to the frames, before times and positions are derived, so a dropped beat is
  // missing from both.
  frames = downsample_frames(frames, kMaxBeats);
  Logger::info("Downsampled beat frames:", frames.size(), "frames");
  timer.endStep("BeatProcessing", "Downsample");
  timer.startStep("BeatProcessing", "FinalConversion");
  Beats beats;
  // The times are recomputed from the kept frames instead of being taken from the input, so the
  // times sent later describe the places where the windows were really cut.
  beats.times = frames_to_time(frames, kSampleRate, kHopLength);
  beats.positions = time_to_frames(beats.times, kSampleRate, 1);
  Logger::info("Final beat frames (hop=1):", beats.positions.size(), "frames");
  timer.endStep("BeatProcessing", "FinalConversion");
  timer.endTimer("BeatProcessing");
  return beats;
}

// Ends the stage before "Main", the reverse of the order in which they were started, and prints
// the timings before clearing them. It does not return, so callers may rely on the failed
// condition being false in the code that follows.
[[noreturn]] void failWithTimings(const char* text, const char* stageTimer) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.endTimer(stageTimer);
  timer.endTimer("Main");
  timer.printTimings();
  timer.clear();
  throw std::runtime_error(text);
}

// The (S, 16382) batch of beat-centred windows, and the times of the beats
// that got a window. Beats before the signal's start get none and are left
// out of the times too, so that row i of the embeddings and beat time i
// stay the same beat; beats after its end get none but keep their time.
at::Tensor segmentWindows(const std::vector<float>& audio, const Beats& beats, c10::Device processingDevice,
                          std::vector<float>& sentTimes) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("FeatureExtraction");
  Logger::info("Extracting audio features...");
  Logger::info("Edge padding width:", kEdgePadding, "samples");
  const int64_t n = static_cast<int64_t>(audio.size());
  // This has to come before the padding, because front() and back() are undefined on an empty
  // vector.
  if (n == 0) {
    Logger::error(pulsewright::texts::kNoSegments);
    failWithTimings(pulsewright::texts::kNoSegments, "FeatureExtraction");
  }
  timer.startStep("FeatureExtraction", "Padding");
  std::vector<float> padded(static_cast<size_t>(n + 2 * kEdgePadding));
  // Repeating the first and last samples, instead of padding with zeros, avoids an artificial jump
  // at the track's edges that would show up in the spectrum.
  std::fill(padded.begin(), padded.begin() + kEdgePadding, audio.front());
  std::copy(audio.begin(), audio.end(), padded.begin() + kEdgePadding);
  std::fill(padded.begin() + kEdgePadding + n, padded.end(), audio.back());
  Logger::info("Padded audio prepared:", padded.size(), "samples");
  timer.endStep("FeatureExtraction", "Padding");

  timer.startStep("FeatureExtraction", "SegmentExtraction");
  Logger::info("Creating feature segments for each beat frame...");
  std::vector<at::Tensor> segments;
  segments.reserve(beats.positions.size());
  sentTimes.clear();
  for (size_t i = 0; i < beats.positions.size(); ++i) {
    const int64_t p = beats.positions[i];
    if (p < 0) continue;
    sentTimes.push_back(beats.times[i]);
    // Audio sample p sits at padded index p + 8191, so a window starting at padded index p has the
    // beat in its middle. With p = n the window ends at n + 16382, exactly the end of the padded
    // buffer; a larger p would read past it.
    if (p > n) continue;
    // from_blob only borrows the memory of the padded buffer; clone gives the window storage of
    // its own.
    at::Tensor window = torch::from_blob(padded.data() + p, {kWindowLength}, torch::kFloat32).clone();
    segments.push_back(window.to(processingDevice));
  }
  Logger::info("Feature segments created:", segments.size(), "segments");
  timer.endStep("FeatureExtraction", "SegmentExtraction");

  timer.startStep("FeatureExtraction", "TensorStacking");
  if (segments.empty()) {
    Logger::error(pulsewright::texts::kNoSegments);
    failWithTimings(pulsewright::texts::kNoSegments, "FeatureExtraction");
  }
  at::Tensor features = torch::stack(segments, 0);
  Logger::info("Features tensor created:", features);
  segments.clear();
  timer.endStep("FeatureExtraction", "TensorStacking");
  timer.endTimer("FeatureExtraction");
  return features;
}

// Takes the batch by value so that it can release it: the caller passes a temporary, and clearing
// the parameter after the spectrogram is written frees the windows before the decibel step
// allocates its output.
at::Tensor decibelMel(at::Tensor features) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("MelSpectrogram");
  Logger::info("Applying Mel spectrogram transformation...");
  // The upper frequency, 11025 Hz, is half the sample rate, the highest one the signal can hold.
  // The exponent 2.0 yields power values, which is why the decibel conversion below is set to
  // "power".
  auto mel = std::make_shared<MelSpectrogramImpl>(kSampleRate, kNfft, -1, kHopLength, 0.0, 11025.0, 0, kNMels, 2.0,
                                                  "false", true, "reflect", "", "htk", torch::kFloat32);
  timer.startStep("MelSpectrogram", "SpectrogramGeneration");
  // Each window's frames go straight into the batch's spectrogram, slice by
  // slice: the complex bins of the whole batch (about 400 MB for 1,500
  // windows) never exist at once.
  at::Tensor spectrogram =
      torch::empty({features.size(0), kNMels, melFrameCount(*mel, features.size(1))}, features.options());
  // The target was allocated with the batch's own options, so it shares its device and element
  // type and the slices are written without a transfer.
  melSpectrogramInto(*mel, features, spectrogram);
  Logger::info("Mel spectrogram generated:", spectrogram);
  features = at::Tensor();
  timer.endStep("MelSpectrogram", "SpectrogramGeneration");
  timer.startStep("MelSpectrogram", "AmplitudeToDB");
  auto toDb = std::make_shared<AmplitudeToDBImpl>("power", std::nullopt);
  at::Tensor decibels = toDb->forward(spectrogram);
  Logger::info("Converted to dB scale:", decibels);
  spectrogram = at::Tensor();
  timer.endStep("MelSpectrogram", "AmplitudeToDB");
  timer.endTimer("MelSpectrogram");
  return decibels;
}

// Takes the batch by reference because it moves it to the model's device and back. Only a loading
// error is replaced by the fixed rejection text; an error from the forward pass leaves as the
// library threw it.
at::Tensor clientEmbeddings(at::Tensor& decibels, const std::string& modelPath, c10::Device modelDevice) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("ModelInference");
  Logger::info("Loading and running the model...");
  torch::jit::Module module;
  timer.startStep("ModelInference", "Loading");
  try {
    module = torch::jit::load(modelPath);
    module.to(modelDevice);
    // Evaluation mode turns dropout off and makes batch normalisation use its stored statistics,
    // so a window's result does not depend on the others in the batch.
    module.train(false);
    Logger::info("Model loaded successfully and moved to", c10::DeviceTypeName(modelDevice.type()));
  } catch (const c10::Error& error) {
    Logger::error("Failed to load client model:", error.what_without_backtrace());
    failWithTimings(pulsewright::texts::kClientModelLoad, "ModelInference");
  }
  timer.endStep("ModelInference", "Loading");
  Logger::info("Running model inference...");
  decibels = decibels.to(modelDevice);
  timer.startStep("ModelInference", "Forward");
  at::Tensor embeddings = module.forward({decibels}).toTensor();
  timer.endStep("ModelInference", "Forward");
  Logger::info("Inference completed:", embeddings);
  Logger::info("Sample output values:");
  // Only the values that exist are shown: one or two windows are valid input.
  if (embeddings.dim() == 2) {
    static const char* const kLabels[3][2] = {{"  output[0, 0]:", "  output[0, 1]:"},
                                              {"  output[1, 0]:", "  output[1, 1]:"},
                                              {"  output[2, 0]:", "  output[2, 1]:"}};
    for (int64_t row = 0; row < std::min<int64_t>(3, embeddings.size(0)); ++row) {
      for (int64_t col = 0; col < std::min<int64_t>(2, embeddings.size(1)); ++col) {
        Logger::info(kLabels[row][col], embeddings[row][col].item<float>());
      }
    }
  }
  timer.endTimer("ModelInference");
  // The batch leaves the device and the module is dropped before the cache is cleared, since
  // memory still held by a live tensor cannot be given back.
  decibels = decibels.to(c10::Device(c10::DeviceType::CPU));
  module = torch::jit::Module();
  clearTorchCache(modelDevice);
  return embeddings;
}

// Row-major float32 copy of a 2-D float tensor, its size checked in 64 bits
// against what the request's counts and byte length can carry.
std::vector<float> embeddingRows(const at::Tensor& embeddings, int32_t& rows, int32_t& cols) {
  at::Tensor cpu = embeddings.to(c10::Device(c10::DeviceType::CPU));
  // The accessor checks rank and element type and throws unless the tensor is 2-D float32. It also
  // follows the strides, so the copy below needs no contiguous tensor.
  auto values = cpu.accessor<float, 2>();
  const int64_t r = cpu.size(0);
  const int64_t c = cpu.size(1);
  constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
  // Dividing instead of multiplying keeps the test itself from overflowing, and r > 0 guards the
  // division. With 1500 rows, 2147483647 / 1500 allows at most 1431655 columns. The last test
  // matters where size_t has 32 bits: there the limit is 1073741823 floats.
  if (r > kMaxCount || c > kMaxCount || (r > 0 && c > kMaxCount / r) ||
      static_cast<uint64_t>(r * c) > std::numeric_limits<size_t>::max() / sizeof(float)) {
    throw std::runtime_error(pulsewright::texts::embeddingsTooLarge(r, c));
  }
  rows = static_cast<int32_t>(r);
  cols = static_cast<int32_t>(c);
  std::vector<float> block(static_cast<size_t>(r * c));
  for (int64_t i = 0; i < r; ++i) {
    for (int64_t j = 0; j < c; ++j) block[static_cast<size_t>(i * c + j)] = values[i][j];
  }
  return block;
}

// embeddingRows has to run before the metadata is built, because it fills in the row and column
// counts that the metadata reports. The stage timer is ended on success and on every exception,
// which is then passed on unchanged.
PhraseReply requestStructure(const at::Tensor& embeddings, const std::vector<float>& sentTimes, size_t samples,
                             const std::string& apiUrl) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("ServerInterference");
  Logger::info("Processing music structure...");
  try {
    int32_t rows = 0;
    int32_t cols = 0;
    const std::vector<float> block = embeddingRows(embeddings, rows, cols);
    // The duration is in whole seconds, rounded down: 100000 samples / 22050 gives 4.
    const std::string metadata =
        phraseMetadata(sentTimes, rows, cols, static_cast<uint64_t>(samples) / static_cast<uint64_t>(kSampleRate));
    PhraseReply reply = postPhraseRequest(apiUrl, block, metadata, requestLimits());
    timer.endTimer("ServerInterference");
    return reply;
  } catch (...) {
    timer.endTimer("ServerInterference");
    throw;
  }
}

}  // namespace

// Uses two devices: the model may run on MPS, but windows and mel features are computed only on
// CUDA or the CPU. On an MPS machine the batch therefore stays on the CPU until clientEmbeddings
// moves it.
PhraseReply analyzePhrases(const std::vector<float>& audio, const std::vector<float>& beatTimes,
                           const std::string& modelPath, const std::string& apiUrl) {
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.startTimer("Main");
  const c10::Device modelDevice = chooseDevice();
  const bool cuda = torch::cuda::is_available();
  Logger::info(cuda ? "CUDA is available - Using GPU for processing" : "CUDA is not available - Using CPU for processing");
  const c10::Device processingDevice(cuda ? c10::DeviceType::CUDA : c10::DeviceType::CPU, -1);
  Logger::info("=== Audio Processing Pipeline Initialized ===");
  Logger::info("Configuration:", "Sample rate:", kSampleRate, "Hz", "FFT size:", kNfft, "Hop length:", kHopLength,
               "Mel bands:", kNMels);

  const Beats beats = beatPositions(beatTimes);
  std::vector<float> sentTimes;
  at::Tensor decibels = decibelMel(segmentWindows(audio, beats, processingDevice, sentTimes));

  // Must be in place before the forward pass; otherwise a model whose parameters require gradients
  // would record a graph and keep its intermediate tensors alive.
  torch::NoGradGuard noGrad;
  const at::Tensor embeddings = clientEmbeddings(decibels, modelPath, modelDevice);
  PhraseReply reply = requestStructure(embeddings, sentTimes, audio.size(), apiUrl);
  timer.endTimer("Main");
  clearTorchCache(modelDevice);
  return reply;
}
