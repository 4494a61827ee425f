#pragma once
// Log compression of a magnitude mel spectrogram, time first: the beat
// models' input.
#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

class LogMelSpectrogramImpl : public torch::nn::Module {
 public:
  explicit LogMelSpectrogramImpl(double multiplier);
  ~LogMelSpectrogramImpl() override;

  // (M, T) -> (T, M) view, y[t, m] = ln(1 + multiplier * mel[m, t]), in the
  // input's element type. Nothing is clamped.
  at::Tensor compute_from_mel(at::Tensor mel);

  double multiplier;
};
