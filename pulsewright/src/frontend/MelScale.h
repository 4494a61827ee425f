#pragma once
// Mel scales (HTK and Slaney) and the triangular mel filter bank.
//
// Frequencies are in Hz. `mel_scale` is "htk" or "slaney" (exact, case
// sensitive); any other text throws std::invalid_argument
// "mel_scale should be one of 'htk' or 'slaney'.". `norm` "slaney" gives every
// triangle the same area; any other text leaves the peaks at 1.
//
// Threads: a module is used by one thread at a time (forward may replace fb).
#include <cstdint>
#include <optional>
#include <string>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

// One frequency in Hz to mel.
double _hz_to_mel(double freq, const std::string& mel_scale);

// Element-wise mel to Hz, in the tensor's own element type.
at::Tensor _mel_to_hz(const at::Tensor& mels, const std::string& mel_scale);

// all_freqs (n_freqs) bin frequencies, f_pts (n_filter + 2) ascending corner
// frequencies -> (n_freqs, n_filter) overlapping triangles peaking at 1.
at::Tensor _create_triangular_filterbank(const at::Tensor& all_freqs, const at::Tensor& f_pts);

// The bank (n_freqs, n_mels) in `dtype` for bins spaced evenly from 0 to
// sample_rate / 2 (integer division).
at::Tensor melscale_fbanks(int64_t n_freqs, double f_min, double f_max, int64_t n_mels, int64_t sample_rate,
                           const std::string& norm, const std::string& mel_scale, c10::ScalarType dtype);

class MelScaleImpl : public torch::nn::Module {
 public:
  // `f_max` absent means sample_rate * 0.5 (in double). `n_stft` is the number
  // of frequency bins of the spectrograms it will be given. Throws
  // std::invalid_argument "Require f_min <= f_max" before building the bank,
  // then what melscale_fbanks throws. The bank is registered as buffer "fb".
  MelScaleImpl(int64_t n_mels, int64_t sample_rate, double f_min, std::optional<double> f_max, int64_t n_stft,
               const std::string& norm, const std::string& mel_scale, c10::ScalarType dtype);
  ~MelScaleImpl() override;

  // (..., n_stft, frames) -> (..., n_mels, frames). When the element type of
  // `specgram` differs from fb's (a complex spectrum, say), fb is replaced by
  // a converted copy that later calls keep using.
  at::Tensor forward(const at::Tensor& specgram);

  int64_t n_mels;
  int64_t sample_rate;
  double f_min;
  double f_max;
  std::string norm;
  std::string mel_scale;
  at::Tensor fb;
};
TORCH_MODULE(MelScale);
