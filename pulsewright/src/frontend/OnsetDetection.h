#pragma once
// Onset-strength envelope: half-wave rectified spectral flux of a magnitude
// mel spectrogram, reduced over the bands by the (lower) median.
#include <cstdint>

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

class OnsetDetectionImpl : public torch::nn::Module {
 public:
  // `lag` in frames, at least 1 (std::invalid_argument otherwise).
  explicit OnsetDetectionImpl(int32_t lag);
  ~OnsetDetectionImpl() override;

  // (M, T) -> (T): out[t] = median_m max(0, mel[m, t + lag] - mel[m, t]) for
  // t < T - lag, 0 for the last lag frames. A spectrogram without frames
  // gives an empty envelope; one with 1 to lag - 1 frames has no earlier frame
  // to compare and throws std::invalid_argument.
  at::Tensor compute_from_mel(at::Tensor mel);

  // (M, T) -> (M, T - lag): the per-band rectified differences.
  at::Tensor compute_onset_env(at::Tensor mel);

  int32_t lag;

 private:
  int64_t comparedFrames(const at::Tensor& mel) const;
  at::Tensor envelopeFrames(const at::Tensor& mel, int64_t first, int64_t count) const;
};
