#pragma once
// Mel spectrogram: a spectrogram submodule ("spectrogram") followed by a mel
// filter bank submodule ("mel_scale_module").
//
// Shapes: (..., time) -> (..., n_mels, frames); with center on and an even
// n_fft, frames = 1 + (time + 2 * pad) / hop_length. One second at 44100 Hz
// with hop 441 gives 101 frames. Inputs are CPU tensors; the result is real
// in `dtype` unless power is 0 (complex).
//
// Threads: one forward at a time per instance.
#include <cstdint>
#include <optional>
#include <string>

#include "MelScale.h"
#include "Stft.h"

class MelSpectrogramImpl : public torch::nn::Module {
 public:
  // `win_length` -1 -> n_fft, `hop_length` -1 -> win_length / 2, `f_max`
  // absent -> sample_rate * 0.5. Throws what the mel-scale submodule's
  // constructor throws (std::invalid_argument).
  MelSpectrogramImpl(int64_t sample_rate, int64_t n_fft, int64_t win_length, int64_t hop_length, double f_min,
                     std::optional<double> f_max, int32_t pad, int64_t n_mels, double power,
                     const std::string& normalized, bool center, const std::string& pad_mode,
                     const std::string& norm, const std::string& mel_scale, c10::ScalarType dtype);
  ~MelSpectrogramImpl() override;

  at::Tensor forward(at::Tensor waveform);

  int64_t sample_rate;
  int64_t n_fft;
  int64_t win_length;
  int64_t hop_length;
  int32_t pad;
  double power;
  std::string normalized;
  int64_t n_mels;
  double f_min;
  double f_max;
  Spectrogram spectrogram;
  MelScale mel_scale_module;
};
TORCH_MODULE(MelSpectrogram);
