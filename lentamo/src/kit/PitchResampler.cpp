#include "PitchResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lentamo_kit {

namespace {
constexpr double kPassBand = 0.92;  // of the lower Nyquist frequency
constexpr double kMaxPitch = 4.0;
}  // namespace

void PitchResampler::prepare(int maxPush) {
  mostHalf = static_cast<int>(std::ceil(kZeroCrossings * kMaxPitch / kPassBand)) + 1;
  table.assign(static_cast<size_t>(mostHalf + 1) * kPhases + 2, 0.0f);
  input.assign(2 * static_cast<size_t>(2 * maxPush + 4 * mostHalf + 64), 0.0f);
  changes.assign(kChanges, Change{});
  changeHead = 0;
  changeCount = 0;
  cutoff = 0.0;
  setPitch(1.0);
}

void PitchResampler::buildTable(double newCutoff) {
  cutoff = newCutoff;
  const double width = kZeroCrossings / cutoff;  // the kernel's half-length in input frames
  half = static_cast<int>(std::ceil(width));
  std::fill(table.begin(), table.end(), 0.0f);
  for (int i = 0; i <= half * kPhases; ++i) {
    const double t = static_cast<double>(i) / kPhases;
    if (t > width) break;
    const double x = M_PI * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
    const double u = t / width;
    const double window = 0.42 + 0.5 * std::cos(M_PI * u) + 0.08 * std::cos(2 * M_PI * u);
    table[i] = static_cast<float>(cutoff * sinc * window);
  }
}

void PitchResampler::setPitch(double newPitch) {
  pitch = newPitch;
  const double wanted = kPassBand * std::min(1.0, 1.0 / pitch);
  if (wanted != cutoff) buildTable(wanted);
}

void PitchResampler::setPitchAt(double at, double newPitch) {
  if (changeCount == kChanges || !(at > time)) {
    // Nothing left to split, or no room to wait: from here on.
    while (changeCount > 0) {
      setPitch(changes[changeHead].pitch);
      changeHead = (changeHead + 1) % kChanges;
      --changeCount;
    }
    setPitch(newPitch);
    return;
  }
  changes[(changeHead + changeCount) % kChanges] = Change{at, newPitch};
  ++changeCount;
}

double PitchResampler::step() {
  double next = time + pitch;
  while (changeCount > 0 && changes[changeHead].at < next) {
    // The part of the step past the change goes at the new pitch.
    const Change& change = changes[changeHead];
    const double after = (next - change.at) / pitch;
    setPitch(change.pitch);
    next = change.at + after * pitch;
    changeHead = (changeHead + 1) % kChanges;
    --changeCount;
  }
  return next;
}

void PitchResampler::start(const float* history, int frames, int64_t at) {
  std::memcpy(input.data(), history, 2 * static_cast<size_t>(frames) * sizeof(float));
  base = at - frames;
  count = frames;
  time = static_cast<double>(at);
}

int64_t PitchResampler::push(const float* frames, int n, float* out, int64_t room) {
  // Keep only what the next output's left taps reach, at the widest kernel:
  // a pitch change due within this push may widen it.
  const int64_t keep = std::clamp<int64_t>(static_cast<int64_t>(std::floor(time)) - mostHalf - 1, base, base + count);
  if (keep > base) {
    const int64_t drop = keep - base;
    std::memmove(input.data(), input.data() + 2 * drop, 2 * (count - drop) * sizeof(float));
    base = keep;
    count -= drop;
  }
  const int64_t fits = std::min<int64_t>(n, static_cast<int64_t>(input.size() / 2) - count);
  std::memcpy(input.data() + 2 * count, frames, 2 * fits * sizeof(float));
  count += fits;
  int64_t made = 0;
  while (made < room) {
    const int64_t centre = static_cast<int64_t>(std::floor(time));
    if (centre + half >= base + count) break;
    const double fraction = time - centre;
    double left = 0, right = 0, gain = 0;
    for (int k = -half + 1; k <= half; ++k) {
      // Distance from the output time to input frame centre + k, in table steps.
      const double at = std::fabs(k - fraction) * kPhases;
      const int i = static_cast<int>(at);
      const double f = at - i;
      const double w = table[i] + f * (table[i + 1] - table[i]);
      const float* frame = input.data() + 2 * (centre + k - base);
      left += w * frame[0];
      right += w * frame[1];
      gain += w;
    }
    // Normalised, so a constant comes out at its own level at every phase.
    out[2 * made] = static_cast<float>(left / gain);
    out[2 * made + 1] = static_cast<float>(right / gain);
    ++made;
    time = step();
  }
  return made;
}

}  // namespace lentamo_kit
