/*
 * Chains a spectrogram and a mel filter bank: the constructor settles the defaults and builds both
 * submodules from them, and forward passes the waveform through one, then the other.
 */
#include "MelFeatures.h"

#include <utility>

// The default hop reads the member `win_length`, which must stay declared before `hop_length` to
// be set by then. With n_fft 2048 and both lengths -1, the window is 2048 and the hop 1024.
MelSpectrogramImpl::MelSpectrogramImpl(int64_t sample_rate, int64_t n_fft, int64_t win_length, int64_t hop_length,
                                       double f_min, std::optional<double> f_max, int32_t pad, int64_t n_mels,
                                       double power, const std::string& normalized, bool center,
                                       const std::string& pad_mode, const std::string& norm,
                                       const std::string& mel_scale, c10::ScalarType dtype)
    : sample_rate(sample_rate),
      n_fft(n_fft),
      win_length(win_length == -1 ? n_fft : win_length),
      hop_length(hop_length == -1 ? this->win_length / 2 : hop_length),
      pad(pad),
      power(power),
      normalized(normalized),
      n_mels(n_mels),
      f_min(f_min),
      f_max(f_max.value_or(static_cast<double>(sample_rate) * 0.5)),
      spectrogram(nullptr),
      mel_scale_module(nullptr) {
  spectrogram = register_module("spectrogram", Spectrogram(n_fft, this->win_length, this->hop_length, pad, power,
                                                           normalized, center, pad_mode, true, dtype));
  // The bank gets n_fft / 2 + 1 rows, 1025 for 2048; the spectrogram must deliver as many bins, or
  // the matrix product fails.
  mel_scale_module = register_module(
      "mel_scale_module", MelScale(n_mels, sample_rate, f_min, this->f_max, n_fft / 2 + 1, norm, mel_scale, dtype));
}

MelSpectrogramImpl::~MelSpectrogramImpl() = default;

at::Tensor MelSpectrogramImpl::forward(at::Tensor waveform) {
  return mel_scale_module->forward(spectrogram->forward(std::move(waveform)));
}
