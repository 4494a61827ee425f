/*
 * Computes a spectrogram with one transform over the whole signal. The free function does the
 * work: it pads, flattens the leading dimensions into rows, centres, transforms, restores the
 * dimensions, then scales and applies the power. The module holds the settings and the window, and
 * its forward hands them to that function.
 */
#include "Stft.h"

#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>

at::Tensor spectrogram(at::Tensor waveform, int32_t pad, const at::Tensor& window, int32_t n_fft, int32_t hop_length,
                       int32_t win_length, double power, const std::string& normalized, bool center,
                       const std::string& pad_mode, bool onesided) {
  if (pad > 0) waveform = at::constant_pad_nd(waveform, {pad, pad}, 0.0);

  // Only the leading dimensions are used again; the last is replaced by bins and frames. A (2, 3,
  // 1000) waveform runs as 6 rows and returns as (2, 3, bins, frames).
  std::vector<int64_t> shape = waveform.sizes().vec();
  const int64_t time = waveform.size(-1);
  waveform = waveform.reshape({-1, time});

  if (center) {
    const int64_t half = n_fft / 2;
    if (pad_mode == "constant") {
      waveform = at::constant_pad_nd(waveform, {half, half}, 0.0);
    } else if (pad_mode == "reflect") {
      // The edge sample is not repeated, so mirroring needs half + 1 samples: with half = 2, a b c
      // d becomes c b a b c d c b.
      if (time > half) {
        // The library's reflection pad walks the whole signal on one thread;
        // only the edges need mirroring, and the rest is a plain copy.
        waveform = at::cat({waveform.slice(1, 1, half + 1).flip(1), waveform,
                            waveform.slice(1, time - 1 - half, time - 1).flip(1)},
                           1);
      } else {
        // Too short to mirror: the library's pad reports that in its own words.
        const int64_t rows = waveform.size(0);
        waveform = at::reflection_pad1d(waveform.view({rows, 1, time}), {half, half}).view({rows, time + 2 * half});
      }
    } else {
      throw std::invalid_argument("Invalid pad_mode: " + pad_mode);
    }
  }

  // This overload adds no centring of its own, so the pad above is not doubled.
  at::Tensor spec = at::stft(waveform, n_fft, hop_length, win_length, window, normalized == "frame_length", onesided,
                             /*return_complex=*/true);

  shape.pop_back();
  shape.push_back(spec.size(-2));
  shape.push_back(spec.size(-1));
  spec = spec.reshape(shape);

  // Scaled before the power: with power 2 the result is divided by the sum of w^2, not by its
  // root.
  if (normalized == "window") spec = spec / window.pow(2.0).sum().sqrt();

  if (power == 0.0) return spec;
  if (power == 1.0) return spec.abs();
  return spec.abs().pow(power);
}

SpectrogramImpl::SpectrogramImpl(int64_t n_fft, int64_t win_length, int64_t hop_length, int32_t pad, double power,
                                 const std::string& normalized, bool center, const std::string& pad_mode,
                                 bool onesided, c10::ScalarType dtype)
    : n_fft(n_fft),
      win_length(win_length == -1 ? n_fft : win_length),
      hop_length(hop_length == -1 ? (win_length == -1 ? n_fft : win_length) / 2 : hop_length),
      pad(pad),
      power(power),
      normalized(normalized),
      center(center),
      pad_mode(pad_mode),
      onesided(onesided) {
  // The member is read through this because the parameter of the same name may still be -1.
  window = register_buffer("window", at::hann_window(this->win_length, /*periodic=*/true, at::TensorOptions(dtype)));
}

SpectrogramImpl::~SpectrogramImpl() = default;

at::Tensor SpectrogramImpl::forward(at::Tensor waveform) {
  return spectrogram(std::move(waveform), pad, window, static_cast<int32_t>(n_fft), static_cast<int32_t>(hop_length),
                     static_cast<int32_t>(win_length), power, normalized, center, pad_mode, onesided);
}
