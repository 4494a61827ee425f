#pragma once
// What every piece of model work shares: the one lock, the device choice and
// the release of cached memory after a model's work.
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

// Held for the whole of every model load, inference or tensor computation
// made for a JavaScript call, and by forceCleanup. Never taken while holding
// the step timer's lock or Logger::logMutex; not recursive.
extern std::mutex torchGlobalMutex;

// CUDA, else MPS, else CPU, always with index -1; logs the choice.
c10::Device chooseDevice();

// Empties the device's cache (MPS only), returns free heap memory to the
// system and sleeps 100 ms. Throws nothing of its own.
void clearTorchCache(c10::Device device);

// The tensor's elements in row-major order as doubles, read from a
// contiguous CPU copy.
std::vector<double> tensor_to_vector(const at::Tensor& tensor);

// The message of an exception; for the tensor library's own errors, without
// the C++ backtrace it appends to what().
std::string messageWithoutBacktrace(const std::exception& error);
