#pragma once
// One TorchScript beat model: loading, placement, trial run and inference.
//
// A beat model takes [batch, 1, frames, 128] log-mel frames (16-bit float on
// a graphics device in half precision, else 32-bit) and returns a tuple whose
// first two elements are the beat and downbeat outputs, batch first.
//
// Threads: used only by the analysis worker, which holds torchGlobalMutex.
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>
#include <c10/core/Device.h>
#include <torch/csrc/jit/api/module.h>

// The activations of one batch item, one value per output frame. Name as the
// host's records have it ("Dector").
struct BeatDectorResult {
  std::vector<double> beat_activations;
  std::vector<double> downbeat_activations;
};

class TorchModel {
 public:
  // Loads the model onto the best device of the machine (the given one is
  // replaced) and proves it on a [1, 1, 104, 128] input. Throws
  // std::runtime_error "Error loading model: " + the tensor library's message
  // when loading or the trial fails.
  TorchModel(const std::string& path, c10::Device device, bool use_fp16);
  ~TorchModel();
  TorchModel(const TorchModel&) = delete;
  TorchModel& operator=(const TorchModel&) = delete;

  void initialize_model(const std::string& path);
  void validate_model();
  static c10::Device select_device();

  // Runs the model without gradient tracking; one element, its output.
  std::vector<c10::IValue> forward(at::Tensor input);

  torch::jit::Module module;
  c10::Device device;
  bool use_fp16;
};

class BeatDetector {
 public:
  BeatDetector(const std::string& path, c10::Device device, bool use_fp16);
  BeatDetector(const BeatDetector&) = delete;
  BeatDetector& operator=(const BeatDetector&) = delete;

  // One record per batch item, in batch order. Values are sigmoid
  // probabilities when the model path contains "_fold_", raw outputs
  // otherwise. The tensor library's errors pass through.
  std::vector<BeatDectorResult> process_audio_batch(const at::Tensor& batch);

  std::string model_path;
  TorchModel model;
};
