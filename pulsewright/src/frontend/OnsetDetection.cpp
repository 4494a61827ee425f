#include "OnsetDetection.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include <ATen/ATen.h>

#include "Logger.h"
#include "BlockShare.h"
#include "OneThreadScope.h"

OnsetDetectionImpl::OnsetDetectionImpl(int32_t lag) : lag(lag) {
  // A lag below 1 would compare a frame with itself or with a later one.
  if (lag < 1) throw std::invalid_argument("Onset lag must be at least 1 frame");
}

OnsetDetectionImpl::~OnsetDetectionImpl() = default;

namespace {
// The envelope is reduced a block of frames at a time: the per-band
// differences of an hour would take as much memory as the mel spectrogram
// itself, and each frame's median needs only its own column. A block is also
// what a thread takes of the pass (about half a millisecond here), and so the
// most that a helper the system stops in mid-block can hold the pass up.
constexpr int64_t kOnsetBlockFrames = 1000;
}  // namespace

// Checks the lag against the frames and logs the sizes of the two views and
// of the envelope they make; returns how many frames are compared.
int64_t OnsetDetectionImpl::comparedFrames(const at::Tensor& mel) const {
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
  Logger::info("Tensor sizes - Current:", mel.slice(1, lag, lag + compared).sizes(),
               ", Previous:", mel.slice(1, 0, compared).sizes());
  Logger::info("Onset envelope size:", at::IntArrayRef{mels, compared});
  return compared;
}

// env[:, t] for t in [first, first + count), rectified where it stands.
at::Tensor OnsetDetectionImpl::envelopeFrames(const at::Tensor& mel, int64_t first, int64_t count) const {
  at::Tensor env = mel.slice(1, first + lag, first + lag + count) - mel.slice(1, first, first + count);
  env.relu_();
  return env;
}

at::Tensor OnsetDetectionImpl::compute_onset_env(at::Tensor mel) {
  return envelopeFrames(mel, 0, comparedFrames(mel));
}

at::Tensor OnsetDetectionImpl::compute_from_mel(at::Tensor mel) {
  const int helpers = blockHelpers();
  // The caller's own steps (the zeroed output among them) stay on this
  // thread too: a parallel region for them would wake the intra-op threads.
  const OneThreadScope oneThread;
  Logger::info("Computing onset from mel spec with size:", mel.sizes());
  const int64_t compared = comparedFrames(mel);
  at::Tensor out = at::zeros({mel.size(1)}, mel.options());
  // Each frame's median reads only its own two columns, so the blocks are
  // independent and each writes its own frames of `out`.
  shareBlocks(compared, kOnsetBlockFrames, helpers, [&](int64_t first, int64_t count) {
    out.slice(0, first, first + count).copy_(std::get<0>(at::median(envelopeFrames(mel, first, count), 0)));
  });
  Logger::info("Final onset strength size:", out.sizes());
  return out;
}
