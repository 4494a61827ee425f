#pragma once
// Batches front-end cases for torchaudio_reference.py (run with Debian's
// /usr/bin/python3, which has torch and torchaudio), runs it once and hands
// back torchaudio's result of every case.
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "TempFolder.h"

namespace frontend_test {

struct ReferenceResult {
  std::vector<int64_t> shape;  // torchaudio's shape (complex values count once)
  at::Tensor values;           // float64; complex results as (..., 2) pairs
};

class TorchaudioReference {
 public:
  // Stores `input` (float32, CPU) for the script; returns its path and shape
  // as JSON members to splice into a case.
  std::string input(const at::Tensor& input);
  // `caseJson` is one JSON object; returns its index.
  size_t add(const std::string& caseJson);
  // Runs the script over every case added; records a test failure and returns
  // an empty list when it fails.
  std::vector<ReferenceResult> run();

 private:
  mixloom_test::TempFolder folder{"pulsewright-frontend"};
  std::vector<std::string> cases;
  size_t inputs = 0;
};

// Largest |ours - reference| - (1e-5 |reference| + floor) over all elements,
// where floor is 1e-6 of the reference's largest magnitude (near-zero bins
// carry the rounding of their large neighbours). Positive means a mismatch.
// Complex `ours` is compared as (real, imaginary) pairs.
double worstExcess(const at::Tensor& ours, const ReferenceResult& reference);

}  // namespace frontend_test
