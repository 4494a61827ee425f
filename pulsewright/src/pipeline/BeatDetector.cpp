/*
 * Loads a scripted model, settles its device and precision, and turns batches into beat and
 * downbeat activations per item. Construction ends with a trial run, so a model that cannot run on
 * the chosen device fails there and not at the first batch. Afterwards process_audio_batch sends
 * each batch through TorchModel::forward and splits the first two outputs by item on the CPU.
 */
#include "BeatDetector.h"

#include <iostream>
#include <stdexcept>

#include <torch/cuda.h>
#include <torch/script.h>

#include "DevicePlatform.h"
#include "TorchRuntime.h"

namespace {
constexpr int64_t kTrialFrames = 104;
constexpr int64_t kMelBands = 128;

std::vector<double> itemValues(const at::Tensor& output, int64_t item, bool sigmoid) {
  at::Tensor values = output.select(0, item);
  if (sigmoid) values = values.sigmoid();
  return tensor_to_vector(values);
}
}  // namespace

TorchModel::TorchModel(const std::string& path, c10::Device device, bool use_fp16)
    : device(device), use_fp16(use_fp16) {
  initialize_model(path);
}

TorchModel::~TorchModel() {
  // An exception leaving a destructor would end the program, so a failing device is ignored here.
  try {
    if (device.is_mps() && platform::mpsAvailable()) platform::mpsSynchronize();
    if (device.is_cuda() && torch::cuda::is_available()) torch::cuda::synchronize();
  } catch (const std::exception&) {
    // The module is released below whatever the device says.
  }
}

c10::Device TorchModel::select_device() {
  // CUDA is preferred, then MPS, then the CPU. Index -1 names the current device of the type.
  if (torch::cuda::is_available()) return c10::Device(c10::DeviceType::CUDA, -1);
  if (platform::mpsAvailable()) return c10::Device(c10::DeviceType::MPS, -1);
  return c10::Device(c10::DeviceType::CPU, -1);
}

void TorchModel::initialize_model(const std::string& path) {
  torch::NoGradGuard noGrad;
  // A scripted forward that fails raises a JIT exception, not the library's
  // c10::Error, so the trial's failures are caught as std::exception to get
  // the same prefix as a file that cannot be loaded.
  try {
    // Loading onto the CPU first lets a file saved from a device this machine lacks still open.
    torch::jit::Module loaded = torch::jit::load(path, c10::Device(c10::DeviceType::CPU));
    loaded.to(c10::ScalarType::Float);
    device = select_device();
    module = loaded;
    module.to(device);
    // This must come after the device is chosen and before the conversion to half: the trial and
    // forward both read use_fp16 to pick their input type.
    if (use_fp16 && device.is_cpu()) {
      std::cout << "Warning: FP16 not supported on CPU, falling back to FP32" << std::endl;
      use_fp16 = false;
    }
    if (use_fp16) module.to(c10::ScalarType::Half);
    module.eval();
    validate_model();
  } catch (const std::exception& error) {
    throw std::runtime_error("Error loading model: " + messageWithoutBacktrace(error));
  }
}

void TorchModel::validate_model() {
  const auto type = use_fp16 ? c10::ScalarType::Half : c10::ScalarType::Float;
  at::Tensor trial = torch::zeros({1, 1, kTrialFrames, kMelBands}, torch::TensorOptions().dtype(type)).to(device);
  // The output is dropped: the trial shows that the model runs, not that it returns the two
  // outputs needed.
  module.forward({trial});
}

std::vector<c10::IValue> TorchModel::forward(at::Tensor input) {
  torch::NoGradGuard noGrad;
  // Without FP16 the element type stays as it comes, so the caller must pass one that the float
  // weights accept.
  if (use_fp16) input = input.to(c10::ScalarType::Half);
  input = input.to(device);
  return {module.forward({input})};
}

BeatDetector::BeatDetector(const std::string& path, c10::Device device, bool use_fp16)
    : model_path(path), model(path, device, use_fp16) {}

std::vector<BeatDectorResult> BeatDetector::process_audio_batch(const at::Tensor& batch) {
  std::vector<c10::IValue> outputs = model.forward(batch.to(model.device));
  auto tuple = outputs.front().toTuple();
  const auto& elements = tuple->elements();
  // Checked before the first two elements are read; further outputs are ignored.
  if (elements.size() < 2) {
    throw std::runtime_error("Beat model returned " + std::to_string(elements.size()) +
                             " outputs where beat and downbeat outputs are expected");
  }
  const c10::Device cpu(c10::DeviceType::CPU);
  // The whole batch is converted and moved once, so splitting it by item needs no more device
  // transfers.
  at::Tensor beat = elements[0].toTensor().to(c10::ScalarType::Float).to(cpu);
  at::Tensor downbeat = elements[1].toTensor().to(c10::ScalarType::Float).to(cpu);
  // The search covers the whole path, so a directory name containing "_fold_" also turns the
  // sigmoid on.
  const bool sigmoid = model_path.find("_fold_") != std::string::npos;
  // The beat output sets the count; a downbeat output with fewer items makes select throw.
  const int64_t items = beat.size(0);
  std::vector<BeatDectorResult> results;
  results.reserve(static_cast<size_t>(items));
  for (int64_t item = 0; item < items; ++item) {
    BeatDectorResult record;
    record.beat_activations = itemValues(beat, item, sigmoid);
    record.downbeat_activations = itemValues(downbeat, item, sigmoid);
    results.push_back(std::move(record));
  }
  return results;
}
