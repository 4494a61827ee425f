/*
 * Hands test cases to a Python script and reads its results back as tensors, all through files in
 * one temporary folder. Callers store tensors with input(), build a case around the returned JSON
 * members, pass it to add(), and call run() when the cases are complete. The index from add()
 * selects the result, which worstExcess() then compares.
 */
#include "TorchaudioReference.h"

#include "CommandOutput.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <ATen/ATen.h>

namespace frontend_test {

std::string TorchaudioReference::input(const at::Tensor& input) {
  // The bytes are written straight from data_ptr(), so a transposed or sliced view must first be
  // laid out in element order.
  const at::Tensor data = input.to(at::kFloat).contiguous();
  const std::string path = folder.path("input" + std::to_string(inputs++) + ".f32");
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(data.data_ptr()), static_cast<std::streamsize>(data.numel() * sizeof(float)));
  std::ostringstream json;
  json << "\"input\": \"" << path << "\", \"shape\": [";
  for (int64_t d = 0; d < data.dim(); ++d) json << (d ? ", " : "") << data.size(d);
  json << "]";
  return json.str();
}

size_t TorchaudioReference::add(const std::string& caseJson) {
  cases.push_back(caseJson);
  return cases.size() - 1;
}

std::vector<ReferenceResult> TorchaudioReference::run() {
  const std::string casesPath = folder.path("cases.json");
  {
    // The enclosing block closes the stream, so the list is on disk before the script starts.
    std::ofstream json(casesPath);
    json << "[\n";
    for (size_t i = 0; i < cases.size(); ++i) json << (i ? ",\n" : "") << cases[i];
    json << "\n]\n";
  }
  const std::string command =
      std::string(PULSEWRIGHT_PYTHON) + " " + FRONTEND_TORCHAUDIO_REFERENCE + " " + casesPath + " " + folder.path();
  const std::optional<std::string> output = mixloom_test::commandOutput(command, "torchaudio reference");
  if (!output) return {};
  std::vector<ReferenceResult> results(cases.size());
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    size_t index;
    fields >> index;
    ReferenceResult& result = results.at(index);
    int64_t size;
    while (fields >> size) result.shape.push_back(size);
    const std::string binPath = folder.path(std::to_string(index) + ".bin");
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(binPath));
    // Eight bytes make one float64: a file of 80 bytes gives 10 values, kept flat.
    result.values = at::empty({bytes / 8}, at::kDouble);
    std::ifstream(binPath, std::ios::binary).read(static_cast<char*>(result.values.data_ptr()), bytes);
  }
  return results;
}

double worstExcess(const at::Tensor& ours, const ReferenceResult& reference) {
  at::Tensor mine = ours.is_complex() ? at::view_as_real(ours.to(at::kComplexDouble)) : ours.to(at::kDouble);
  mine = mine.contiguous().view({-1});
  // Only the count is compared here, not the shape.
  if (mine.numel() != reference.values.numel()) return INFINITY;
  const at::Tensor expected = reference.values;
  // With a largest magnitude of 100 the floor is 1e-4, so an expected 0 may be off by 1e-4 and an
  // expected 100 by 1.1e-3.
  const double floor = 1e-6 * expected.abs().max().item<double>();
  return ((mine - expected).abs() - (1e-5 * expected.abs() + floor)).max().item<double>();
}

}  // namespace frontend_test
