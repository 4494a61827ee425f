#include "SlicedMel.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "MelFeatures.h"

namespace {

// Frames transformed at once within a slice. Each frame's spectrum is the
// same however many frames are transformed with it, and the transform's own
// temporaries (its result before the copy into ours, the complex magnitudes)
// are then a quarter of a megabyte instead of several per thread. Those
// temporaries come and go on every slice, and the allocator, which keeps
// what the threads free, had made them tens of megabytes per thread.
constexpr int64_t kTransformFrames = 32;

// Where the frames of a signal sit: frame f starts at index f * hop - half of
// the signal after its extra pad of `pad` zeros at both ends.
struct Framing {
  int64_t length;  // samples of the signal itself
  int64_t pad;     // extra zeros at each end
  int64_t half;    // centring pad at each end
  bool reflect;    // centring by reflection (else by zeros)
  int64_t padded() const { return length + 2 * pad; }
};

// Settings the slices frame as one transform would; any other goes through
// the module's forward, which refuses what the library refuses.
bool sliceable(const SpectrogramImpl& spec, const Framing& framing) {
  if (spec.n_fft <= 0 || spec.hop_length <= 0 || spec.win_length <= 0 || spec.win_length > spec.n_fft) return false;
  if (!spec.center || spec.pad_mode == "constant") return true;
  // The reflection needs a sample beyond each mirrored one.
  return spec.pad_mode == "reflect" && framing.padded() > framing.half;
}

// Sample j of the padded signal, j in [-half, padded + half).
float paddedSample(const float* samples, const Framing& framing, int64_t j) {
  const int64_t padded = framing.padded();
  if (j < 0 || j >= padded) {
    if (!framing.reflect) return 0.0f;
    j = j < 0 ? -j : 2 * (padded - 1) - j;
  }
  j -= framing.pad;
  return j >= 0 && j < framing.length ? samples[j] : 0.0f;
}

// The window at::stft applies: win_length samples centred in n_fft.
at::Tensor fullWindow(const SpectrogramImpl& spec) {
  if (spec.win_length >= spec.n_fft) return spec.window;
  at::Tensor window = at::zeros({spec.n_fft}, spec.window.options());
  window.narrow(0, (spec.n_fft - spec.win_length) / 2, spec.win_length).copy_(spec.window);
  return window;
}

// The rows of the bank that weigh anything: bins outside them add nothing
// to any band, so they are neither measured nor multiplied.
std::pair<int64_t, int64_t> weightedBins(const at::Tensor& fb) {
  const at::Tensor rows = at::nonzero(fb.ne(0).any(1)).flatten();
  if (rows.numel() == 0) return {0, fb.size(0)};
  return {rows[0].item<int64_t>(), rows[-1].item<int64_t>() + 1};
}

}  // namespace

int64_t melFrameCount(const MelSpectrogramImpl& mel, int64_t length) {
  const SpectrogramImpl& spec = *mel.spectrogram;
  if (spec.n_fft <= 0 || spec.hop_length <= 0) return 0;
  const int64_t framed = length + 2 * std::max<int64_t>(spec.pad, 0) + (spec.center ? 2 * (spec.n_fft / 2) : 0);
  return framed < spec.n_fft ? 0 : 1 + (framed - spec.n_fft) / spec.hop_length;
}

int64_t melFirstSample(const MelSpectrogramImpl& mel, int64_t frame) {
  const SpectrogramImpl& spec = *mel.spectrogram;
  return frame * spec.hop_length - (spec.center ? spec.n_fft / 2 : 0) - std::max<int64_t>(spec.pad, 0);
}

void melSpectrogramInto(MelSpectrogramImpl& mel, const at::Tensor& signals, at::Tensor out, int64_t sliceFrames,
                        int64_t firstFrame) {
  SpectrogramImpl& spec = *mel.spectrogram;
  const int64_t length = signals.size(-1);
  const Framing framing{length, std::max<int64_t>(spec.pad, 0), spec.center ? spec.n_fft / 2 : 0,
                        spec.pad_mode == "reflect"};
  const int64_t frames = out.size(-1);
  const int64_t available = melFrameCount(mel, length);
  const at::Tensor& fb = mel.mel_scale_module->fb;
  // What the slices do not frame goes through the module whole: the settings
  // it refuses (in its own words), a complex spectrum, other element types
  // and devices.
  if (!sliceable(spec, framing) || available == 0 || spec.power == 0.0 || !signals.is_cpu() ||
      signals.scalar_type() != at::kFloat || spec.window.scalar_type() != at::kFloat ||
      fb.scalar_type() != at::kFloat) {
    out.copy_(mel.forward(signals).narrow(-1, firstFrame, frames));
    return;
  }
  if (firstFrame < 0 || frames > available - firstFrame) {
    throw std::invalid_argument("A signal of " + std::to_string(length) + " samples has " +
                                std::to_string(available) + " frames, not frames " + std::to_string(firstFrame) +
                                " to " + std::to_string(firstFrame + frames));
  }
  const at::Tensor rows = signals.reshape({-1, length}).contiguous();
  at::Tensor bandsOut = out.dim() == 2 ? out.unsqueeze(0) : out;
  if (bandsOut.dim() != 3 || bandsOut.size(0) != rows.size(0) || bandsOut.size(1) != mel.n_mels) {
    throw std::invalid_argument("The mel spectrogram of " + std::to_string(rows.size(0)) + " signals needs " +
                                std::to_string(rows.size(0)) + " x " + std::to_string(mel.n_mels) + " x frames");
  }
  if (frames == 0 || rows.size(0) == 0) return;
  sliceFrames = std::max<int64_t>(sliceFrames, 1);
  const int64_t n_fft = spec.n_fft;
  const int64_t hop = spec.hop_length;
  const int64_t slicesPerRow = (frames + sliceFrames - 1) / sliceFrames;
  const int64_t most = std::min(sliceFrames, frames);
  const at::Tensor window = fullWindow(spec);
  // The transform's own scaling, as at::stft applies it.
  const char* norm = spec.normalized == "frame_length" ? "ortho" : "backward";
  const std::optional<at::Tensor> windowNorm =
      spec.normalized == "window" ? std::optional<at::Tensor>(spec.window.pow(2.0).sum().sqrt()) : std::nullopt;
  const auto [lowBin, highBin] = weightedBins(fb);
  const at::Tensor bank = fb.slice(0, lowBin, highBin);
  const int64_t bins = spec.onesided ? n_fft / 2 + 1 : n_fft;
  const float* base = rows.data_ptr<float>();

  // Each thread takes a run of (signal, slice) pairs and reuses one set of
  // buffers for all of them, so no slice faults in fresh pages.
  at::parallel_for(0, rows.size(0) * slicesPerRow, 1, [&](int64_t from, int64_t to) {
    at::Tensor edge = at::empty({(most - 1) * hop + n_fft}, at::kFloat);
    const int64_t batch = std::min(kTransformFrames, most);
    at::Tensor framed = at::empty({batch, n_fft}, at::kFloat);
    at::Tensor spectrum = at::empty({batch, bins}, at::kComplexFloat);
    at::Tensor magnitude = at::empty({most, highBin - lowBin}, at::kFloat);
    at::Tensor bands = at::empty({most, mel.n_mels}, at::kFloat);
    for (int64_t item = from; item < to; ++item) {
      const int64_t row = item / slicesPerRow;
      const float* samples = base + row * length;
      const int64_t placed = (item % slicesPerRow) * sliceFrames;
      const int64_t first = firstFrame + placed;
      const int64_t count = std::min(sliceFrames, frames - placed);
      // The slice's frames reach from its first frame's start to its last
      // frame's end, in padded-signal indices.
      const int64_t begin = first * hop - framing.half;
      const int64_t span = (count - 1) * hop + n_fft;
      const float* source = samples + (begin - framing.pad);
      if (begin < framing.pad || begin + span > framing.pad + length) {
        // Only the slices at a signal's two ends reach into the pads.
        float* padded = edge.data_ptr<float>();
        for (int64_t i = 0; i < span; ++i) padded[i] = paddedSample(samples, framing, begin + i);
        source = padded;
      }
      const at::Tensor reach = at::from_blob(const_cast<float*>(source), {count, n_fft}, {hop, 1}, at::kFloat);
      for (int64_t done = 0; done < count; done += batch) {
        const int64_t taken = std::min(batch, count - done);
        at::Tensor batchFrames = framed.narrow(0, 0, taken);
        at::Tensor batchSpectrum = spectrum.narrow(0, 0, taken);
        at::Tensor batchMagnitude = magnitude.narrow(0, done, taken);
        at::mul_out(batchFrames, reach.narrow(0, done, taken), window);
        if (spec.onesided) {
          at::fft_rfft_out(batchSpectrum, batchFrames, n_fft, 1, norm);
        } else {
          at::fft_fft_out(batchSpectrum, batchFrames, n_fft, 1, norm);
        }
        const at::Tensor weighed = batchSpectrum.narrow(1, lowBin, highBin - lowBin);
        if (windowNorm) weighed.div_(*windowNorm);
        at::abs_out(batchMagnitude, weighed);
      }
      at::Tensor slicedMagnitude = magnitude.narrow(0, 0, count);
      at::Tensor slicedBands = bands.narrow(0, 0, count);
      if (spec.power != 1.0) slicedMagnitude.pow_(spec.power);
      // One product per slice: the matrix library's sums depend on how many
      // rows it multiplies at once, so the slice stays its unit.
      at::mm_out(slicedBands, slicedMagnitude, bank);
      bandsOut[row].narrow(1, placed, count).copy_(slicedBands.t());
    }
  });
}
