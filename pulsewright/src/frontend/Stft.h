#pragma once
// Short-time Fourier magnitude (or complex) spectrogram of a waveform.
//
// Shapes: a waveform is a real tensor whose last dimension is time, with any
// number of leading dimensions; the result is (..., bins, frames) with
// bins = n_fft / 2 + 1 when onesided, else n_fft, and
// frames = 1 + (L - n_fft) / hop_length, L being the length after the extra
// pad and the centring pad. Inputs are CPU tensors.
//
// Threads: a module is read-only after construction; one thread at a time.
#include <cstdint>
#include <string>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

// Pads (`pad` zeros at both ends when > 0), centres (n_fft / 2 samples by
// `pad_mode` "reflect" or "constant" when `center`), transforms, normalises
// ("frame_length": 1 / sqrt(n_fft), "window": 1 / sqrt(sum w^2), other text:
// none) and applies `power` (0: complex spectrum, 1: magnitude, p: |X|^p).
// Throws std::invalid_argument "Invalid pad_mode: <mode>" for any other mode
// when `center` is true; tensor-library errors pass unchanged.
at::Tensor spectrogram(at::Tensor waveform, int32_t pad, const at::Tensor& window, int32_t n_fft, int32_t hop_length,
                       int32_t win_length, double power, const std::string& normalized, bool center,
                       const std::string& pad_mode, bool onesided);

class SpectrogramImpl : public torch::nn::Module {
 public:
  // `win_length` -1 becomes n_fft; `hop_length` -1 becomes win_length / 2.
  // The periodic Hann window of win_length samples, in `dtype`, is registered
  // as buffer "window". Throws nothing of its own.
  SpectrogramImpl(int64_t n_fft, int64_t win_length, int64_t hop_length, int32_t pad, double power,
                  const std::string& normalized, bool center, const std::string& pad_mode, bool onesided,
                  c10::ScalarType dtype);
  ~SpectrogramImpl() override;

  // (..., time) -> (..., bins, frames).
  at::Tensor forward(at::Tensor waveform);

  int64_t n_fft;
  int64_t win_length;
  int64_t hop_length;
  int32_t pad;
  double power;
  std::string normalized;
  bool center;
  std::string pad_mode;
  bool onesided;
  at::Tensor window;
};
TORCH_MODULE(Spectrogram);
