#include "OnsetDetection.h"

#include <stdexcept>
#include <string>
#include <tuple>

#include <ATen/ATen.h>

#include "Logger.h"

OnsetDetectionImpl::OnsetDetectionImpl(int32_t lag) : lag(lag) {
  // A lag below 1 would compare a frame with itself or with a later one.
  if (lag < 1) throw std::invalid_argument("Onset lag must be at least 1 frame");
}

OnsetDetectionImpl::~OnsetDetectionImpl() = default;

at::Tensor OnsetDetectionImpl::compute_onset_env(at::Tensor mel) {
  const int64_t mels = mel.size(0);
  const int64_t frames = mel.size(1);
  Logger::info("Computing onset envelope - Mels:", mels, ", Frames:", frames, ", Lag:", lag);
  // With fewer frames than the lag the upper slice bound would be negative and
  // count from the end, pairing frames that are not lag apart.
  if (frames > 0 && frames < lag) {
    throw std::invalid_argument("Onset lag of " + std::to_string(lag) + " frames exceeds the " +
                                std::to_string(frames) + " frames of the spectrogram");
  }
  const int64_t compared = frames > 0 ? frames - lag : 0;
  const at::Tensor current = mel.slice(1, lag, lag + compared);
  const at::Tensor previous = mel.slice(1, 0, compared);
  Logger::info("Tensor sizes - Current:", current.sizes(), ", Previous:", previous.sizes());
  // Rectified where it stands: one envelope-sized tensor, not two.
  at::Tensor env = current - previous;
  env.relu_();
  Logger::info("Onset envelope size:", env.sizes());
  return env;
}

at::Tensor OnsetDetectionImpl::compute_from_mel(at::Tensor mel) {
  Logger::info("Computing onset from mel spec with size:", mel.sizes());
  const at::Tensor env = compute_onset_env(mel);
  const at::Tensor median = std::get<0>(at::median(env, 0));
  at::Tensor out = at::zeros({mel.size(1)}, median.options());
  out.slice(0, 0, median.size(0)).copy_(median);
  Logger::info("Final onset strength size:", out.sizes());
  return out;
}
