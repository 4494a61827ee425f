/*
 * Holds the lock that model work shares and the helpers around it: picking a device, releasing
 * memory afterwards, and turning tensors and exceptions into plain C++ values.
 */
#include "TorchRuntime.h"

#include <chrono>
#include <exception>
#include <thread>

#include <torch/cuda.h>
#include <c10/util/Exception.h>

#include "DevicePlatform.h"
#include "Logger.h"

std::mutex torchGlobalMutex;

namespace {
// The pause after a clean-up, giving the system time to take the memory back
// before the next model loads.
constexpr std::chrono::milliseconds kCleanupPause{100};
}  // namespace

c10::Device chooseDevice() {
  if (torch::cuda::is_available()) {
    Logger::info("CUDA", "device available and selected");
    return c10::Device(c10::DeviceType::CUDA, -1);
  }
  if (platform::mpsAvailable()) {
    Logger::info("MPS", "device available and selected");
    return c10::Device(c10::DeviceType::MPS, -1);
  }
  Logger::info("Using", "CPU", "device");
  return c10::Device(c10::DeviceType::CPU, -1);
}

// Pending device work is waited for before the cache is emptied, and a failure to empty it is only
// logged. The heap release and the pause follow for every device, so each call costs at least 100
// ms.
void clearTorchCache(c10::Device device) {
  if (device.type() == c10::DeviceType::MPS) {
    platform::mpsSynchronize();
    try {
      platform::mpsEmptyCache();
    } catch (const std::exception& error) {
      Logger::info("Warning: Could not empty MPS cache:", error.what());
    }
  }
  platform::relieveHeap();
  std::this_thread::sleep_for(kCleanupPause);
}

std::vector<double> tensor_to_vector(const at::Tensor& tensor) {
  at::Tensor values = tensor.to(c10::Device(c10::DeviceType::CPU)).contiguous();
  // data_ptr<double> requires this element type, and the straight read of numel() values requires
  // the contiguous layout made above.
  if (values.scalar_type() != c10::ScalarType::Double) values = values.to(c10::ScalarType::Double);
  const double* data = values.data_ptr<double>();
  return std::vector<double>(data, data + values.numel());
}

std::string messageWithoutBacktrace(const std::exception& error) {
  if (const auto* libraryError = dynamic_cast<const c10::Error*>(&error)) return libraryError->msg();
  return error.what();
}
