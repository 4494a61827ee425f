#pragma once
// The front-end tests' signal: two tones, a little noise and a silent
// stretch, so the spectra hold strong peaks, a broadband floor, near-zero
// bins and two sharp edges.
#include <cmath>
#include <cstdint>

#include <ATen/ATen.h>

namespace frontend_test {

inline at::Tensor testSignal(int64_t samples, int64_t sample_rate, uint64_t seed = 7) {
  at::manual_seed(seed);
  const at::Tensor t = at::arange(samples, at::kDouble) / static_cast<double>(sample_rate);
  at::Tensor x = 0.6 * at::sin(2 * M_PI * 440.0 * t) + 0.3 * at::sin(2 * M_PI * 3150.0 * t) +
                 0.05 * at::randn({samples}, at::kDouble);
  x.slice(0, samples / 2, samples / 2 + samples / 8).zero_();
  return x.to(at::kFloat);
}

}  // namespace frontend_test
