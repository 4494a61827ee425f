#pragma once
// Log forms of tensors and float vectors. Include this header wherever such
// values are passed to Logger::info: on the console they appear abbreviated
// (at most three leading and three trailing values per dimension, four
// decimals, then shape, element type and device); in the log file as the
// fixed texts "tensor(...)" and "vector(...)".
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "Logger.h"

// The tensor listing's helpers. Stateless; nothing is caught, so a tensor the
// library cannot read as float raises the library's error mid-line.
struct TensorLogFormat {
  // Writes the console text of `tensor` to standard output, without a line end.
  static void printTensor(const at::Tensor& tensor);
  // Positions to show for n elements: all of them up to 12, else 0, 1, 2,
  // n - 3, n - 2, n - 1.
  static std::vector<int64_t> getIndices(int64_t n);
  // Fixed notation with 4 decimals between YELLOW and RESET.
  static std::string formatNumber(float value);
  // "shape=[" sizes in YELLOW, separated by ", ", RESET, "]".
  static std::string formatTensorShape(const at::Tensor& tensor);
  // The file form of a tensor: "tensor(...)".
  static std::string getValueAsString(const at::Tensor& tensor);

  static void writeTensor(std::ostream& out, const at::Tensor& tensor);
  static void writeFloatVector(std::ostream& out, const std::vector<float>& values);
};

template <>
struct LogValueFormat<at::Tensor> {
  static void console(std::ostream& out, const at::Tensor& value, bool isError) {
    (void)isError;
    TensorLogFormat::writeTensor(out, value);
  }
  static void file(std::ostream& out, const at::Tensor& value) { out << TensorLogFormat::getValueAsString(value); }
};

template <>
struct LogValueFormat<std::vector<float>> {
  static void console(std::ostream& out, const std::vector<float>& value, bool isError) {
    (void)isError;
    TensorLogFormat::writeFloatVector(out, value);
  }
  static void file(std::ostream& out, const std::vector<float>&) { out << "vector(...)"; }
};
