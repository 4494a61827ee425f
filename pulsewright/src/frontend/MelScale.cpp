/*
 * Builds a bank of overlapping triangular filters and applies it to spectrograms as a matrix
 * product. The corner points are spaced evenly in mel and mapped back to Hz, and each filter spans
 * three neighbouring points. The module builds its bank once, in the constructor; forward changes
 * at most its element type.
 */
#include "MelScale.h"

#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>

namespace {

// The Slaney scale is linear below 1000 Hz and logarithmic above. These are
// the exact doubles of 200 / 3, 1000 / (200 / 3) and ln(6.4) / 27, so the
// break sits at 14.999999999999998 mel, not 15.
constexpr double kSlaneyHzPerMel = 66.66666666666667;
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = 14.999999999999998;
constexpr double kSlaneyLogStep = 0.06875177742094912;

[[noreturn]] void throwUnknownScale() {
  throw std::invalid_argument("mel_scale should be one of 'htk' or 'slaney'.");
}

}  // namespace

double _hz_to_mel(double freq, const std::string& mel_scale) {
  if (mel_scale != "htk" && mel_scale != "slaney") throwUnknownScale();
  if (mel_scale == "htk") return 2595.0 * std::log10(1.0 + freq / 700.0);
  if (freq < kSlaneyBreakHz) return freq / kSlaneyHzPerMel;
  // The logarithm is 0 at 1000 Hz, so both branches meet at the break. 6400 Hz lies 27 steps above
  // it, at about 42 mel.
  return kSlaneyBreakMel + std::log(freq / kSlaneyBreakHz) / kSlaneyLogStep;
}

at::Tensor _mel_to_hz(const at::Tensor& mels, const std::string& mel_scale) {
  if (mel_scale != "htk" && mel_scale != "slaney") throwUnknownScale();
  if (mel_scale == "htk") return 700.0 * (at::pow(10.0, mels / 2595.0) - 1.0);
  const at::Tensor linear = 0.0 + kSlaneyHzPerMel * mels;
  const at::Tensor logarithmic = kSlaneyBreakHz * at::exp(kSlaneyLogStep * (mels - kSlaneyBreakMel));
  // Both formulas are computed for the whole tensor and picked per element. The break itself goes
  // to the logarithmic side, as in _hz_to_mel.
  return at::where(mels >= kSlaneyBreakMel, logarithmic, linear);
}

at::Tensor _create_triangular_filterbank(const at::Tensor& all_freqs, const at::Tensor& f_pts) {
  const int64_t n_points = f_pts.size(0);
  const at::Tensor f_diff = f_pts.slice(0, 1) - f_pts.slice(0, 0, n_points - 1);
  const at::Tensor slopes = f_pts.unsqueeze(0) - all_freqs.unsqueeze(1);
  // `down` holds each filter's rising edge and `up` its falling one: `slopes` is corner minus bin,
  // so the sign is flipped here.
  const at::Tensor down = (-1.0 * slopes.slice(1, 0, n_points - 2)) / f_diff.slice(0, 0, n_points - 2);
  const at::Tensor up = slopes.slice(1, 2) / f_diff.slice(0, 1);
  // With corners 0, 100 and 200 Hz, a bin at 150 has edges 1.5 and 0.5 and gets 0.5; at 250 the
  // falling edge is -0.5, which the zero cuts off.
  return at::maximum(at::zeros({1}, all_freqs.options()), at::minimum(down, up));
}

at::Tensor melscale_fbanks(int64_t n_freqs, double f_min, double f_max, int64_t n_mels, int64_t sample_rate,
                           const std::string& norm, const std::string& mel_scale, c10::ScalarType dtype) {
  const at::TensorOptions options(dtype);
  const at::Tensor all_freqs = at::linspace(0, sample_rate / 2, n_freqs, options);
  const double m_min = _hz_to_mel(f_min, mel_scale);
  const double m_max = _hz_to_mel(f_max, mel_scale);
  // Two points more than filters, because the first and last filters need an outer corner each.
  const at::Tensor m_pts = at::linspace(m_min, m_max, n_mels + 2, options);
  const at::Tensor f_pts = _mel_to_hz(m_pts, mel_scale);
  at::Tensor fb = _create_triangular_filterbank(all_freqs, f_pts);
  if (norm == "slaney") {
    // Scales by 2 over the filter's width in Hz: a triangle 200 Hz wide peaks at 0.01, which makes
    // its area 1.
    const at::Tensor enorm = 2.0 / (f_pts.slice(0, 2, n_mels + 2) - f_pts.slice(0, 0, n_mels));
    fb.mul_(enorm.unsqueeze(0));
  }
  return fb;
}

MelScaleImpl::MelScaleImpl(int64_t n_mels, int64_t sample_rate, double f_min, std::optional<double> f_max,
                           int64_t n_stft, const std::string& norm, const std::string& mel_scale,
                           c10::ScalarType dtype)
    : n_mels(n_mels),
      sample_rate(sample_rate),
      f_min(f_min),
      f_max(f_max.value_or(static_cast<double>(sample_rate) * 0.5)),
      norm(norm),
      mel_scale(mel_scale) {
  // Compares the resolved limit, so with no f_max given, an f_min above half the sample rate is
  // refused too.
  if (this->f_min > this->f_max) throw std::invalid_argument("Require f_min <= f_max");
  fb = register_buffer("fb", melscale_fbanks(n_stft, this->f_min, this->f_max, n_mels, sample_rate, norm, mel_scale,
                                             dtype));
}

MelScaleImpl::~MelScaleImpl() = default;

at::Tensor MelScaleImpl::forward(const at::Tensor& specgram) {
  // set_data swaps the storage behind the registered buffer too, so the
  // module tree and this field keep naming the same bank.
  if (specgram.scalar_type() != fb.scalar_type()) fb.set_data(fb.to(specgram.scalar_type()));
  // The product runs over the last axis, so frequency is moved there and back: (frames, n_stft)
  // times (n_stft, n_mels) gives (frames, n_mels).
  return at::matmul(specgram.transpose(-1, -2), fb).transpose(-1, -2);
}
