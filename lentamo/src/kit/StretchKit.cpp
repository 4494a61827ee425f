#include "StretchKit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lentamo_kit {

namespace {
constexpr int64_t kInputCapacity = 1 << 16;
constexpr int kMaxOut = 4096;
constexpr double kMinRatio = 0.25;
constexpr double kMaxRatio = 4.0;
// Silence ahead of the first input: more than the kit holds back at ratio 1,
// so a pre-fill comes back whole.
constexpr int kLead = 2048;
// Onsets: 32 frames (two sub-blocks, judged every sub-block) whose energy,
// plain or of the first difference (which a low tone under a click hardly
// reaches), exceeds kOnsetRise times that of the 512 frames before them and
// a floor near -50 dBFS; at most one per kRefractory frames.
constexpr int kSubBlock = 16;
constexpr int kJudged = 2;
constexpr int kHistory = 32;
constexpr double kOnsetRise = 4.0;
constexpr double kOnsetFloor = kJudged * kSubBlock * 1e-5;
constexpr int64_t kRefractory = 2048;
constexpr int kOnsetRing = 64;
constexpr int kChangeRing = 64;
// A placed onset owns the output from kGuard frames before it, reached by a
// kFade-frame cross-fade; an earlier segment is faded out the same way.
constexpr int kGuard = 64;
constexpr int kFade = 32;
// The coarse pass of the search reads every kCoarseStride-th frame.
constexpr int kCoarseStride = 8;
}  // namespace

int StretchKit::CreateInstance(StretchKit*& instance, int channels, float sampleRate, StretchKitVersion_t version,
                               double) {
  instance = nullptr;
  if (channels != 2 || !(sampleRate > 0)) return 1;
  StretchKit* kit = new (std::nothrow) StretchKit();
  if (kit == nullptr) return 2;
  try {
    kit->rate = sampleRate;
    // The efficient version searches a coarser grid.
    kit->step = version == kStretchKitEfficient ? 8 : 4;
    for (auto& channel : kit->input) channel.assign(kInputCapacity, 0.0f);
    kit->mid.assign(kInputCapacity, 0.0f);
    kit->hann.resize(kit->window);
    for (int i = 0; i < kit->window; ++i) {
      kit->hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kit->window));
    }
    kit->weights.assign(kit->window, 0.0f);
    kit->fadeOut.assign(kit->window, 1.0f);
    for (auto& channel : kit->overlap) channel.assign(kit->window, 0.0f);
    kit->hopInterleaved.assign(2 * kit->hop, 0.0f);
    kit->pendingCapacity = 8 * kMaxOut;
    kit->pending.assign(2 * kit->pendingCapacity, 0.0f);
    kit->scratch.assign(2 * kit->hop, 0.0f);
    kit->energyHistory.assign(2 * (kHistory + kJudged), 0.0);
    kit->onsets.assign(kOnsetRing, 0);
    kit->changes.assign(kChangeRing, RatioChange{});
    kit->resampler.prepare(kit->hop);
  } catch (const std::bad_alloc&) {
    delete kit;
    return 2;
  }
  // The first windows land on zeros before the input: the initial unused
  // output frames.
  kit->inputCount = kLead;
  instance = kit;
  return 0;
}

void StretchKit::DestroyInstance(StretchKit* instance) { delete instance; }

StretchKit::~StretchKit() = default;

int StretchKit::GetNumOfInitialUnusedFrames() const { return kLead; }
int StretchKit::GetMaxFramesNeeded() const { return kMaxOut; }
// Enough for the anchor to reach back at the lowest ratio.
int StretchKit::GetPreFramesNeeded() const { return 4 * window; }

int StretchKit::SetStretchPitchQFactor(float newStretch, float& newPitch, bool) {
  const double s = std::clamp(std::isfinite(newStretch) ? static_cast<double>(newStretch) : 1.0, kMinRatio, kMaxRatio);
  const double p = std::clamp(std::isfinite(newPitch) ? static_cast<double>(newPitch) : 1.0, kMinRatio, kMaxRatio);
  newPitch = static_cast<float>(p);
  if (preFilled) {
    changeCount = 0;
    applyRatios(s, p);
    anchorAfterPreFill();
    return 0;
  }
  // The new ratios belong to the input handed in from now on; the analysis
  // is still behind, on frames that came at the old ones.
  const RatioChange& newest = changes[(changeHead + changeCount + kChangeRing - 1) % kChangeRing];
  const double lastStretch = changeCount > 0 ? newest.stretch : stretch;
  const double lastPitch = changeCount > 0 ? newest.pitch : pitch;
  if (s == lastStretch && p == lastPitch) return 0;
  if (changeCount == kChangeRing) {
    applyRatios(changes[changeHead].stretch, changes[changeHead].pitch);
    changeHead = (changeHead + 1) % kChangeRing;
    --changeCount;
  }
  changes[(changeHead + changeCount) % kChangeRing] = RatioChange{inputEnd(), s, p};
  ++changeCount;
  return 0;
}

void StretchKit::applyRatios(double newStretch, double newPitch) {
  stretch = newStretch;
  pitch = newPitch;
  // A step, not a ramp, so a change right after the pre-fill does not glide.
  resampler.setPitch(pitch);
}

double StretchKit::advanceCentre(double centre, double& s, double& p, int& due) const {
  // One hop of output covers input at the ratio in force up to a change's
  // frame and at the new ratio after it.
  double owed = hop;
  while (due < changeCount) {
    const RatioChange& change = changes[(changeHead + due) % kChangeRing];
    if (change.at >= centre + owed / (s * p)) break;
    const double part = std::max(0.0, change.at - centre);
    owed -= part * s * p;
    centre += part;
    s = change.stretch;
    p = change.pitch;
    ++due;
  }
  return centre + owed / (s * p);
}

void StretchKit::anchorAfterPreFill() {
  // The pre-roll went through at ratio 1 and the kit still holds its last
  // frames. Move the analysis so that, at the new ratios, the frame after
  // the pre-roll comes out exactly where it would have at ratio 1: the
  // pre-roll's tail is what gives, and the consumer drops it anyway.
  preFilled = false;
  const double owed = (anchorInput - synthesis) * pitch - window / 2.0;
  const double centre = anchorInput - owed / (stretch * pitch);
  analysis = std::clamp(centre - window / 2.0, static_cast<double>(inputBase), static_cast<double>(anchorInput));
}

void StretchKit::compactInput() {
  // Keep what the next search, a placed onset and the next template can
  // still reach; nothing before an anchor that is still to come.
  if (preFilled) return;
  int64_t keep = static_cast<int64_t>(std::floor(analysis)) - reach;
  if (previous >= 0) keep = std::min(keep, previous + hop);
  keep = std::clamp<int64_t>(keep, inputBase, inputEnd());
  const int64_t drop = keep - inputBase;
  if (drop <= 0) return;
  const int64_t rest = inputCount - drop;
  for (auto& channel : input) std::memmove(channel.data(), channel.data() + drop, rest * sizeof(float));
  std::memmove(mid.data(), mid.data() + drop, rest * sizeof(float));
  inputBase = keep;
  inputCount = rest;
}

void StretchKit::detectOnsets() {
  constexpr int kRing = kHistory + kJudged;
  while (detected + kSubBlock <= inputEnd()) {
    const float* block = mid.data() + (detected - inputBase);
    double plain = 0, rising = 0;
    float before = lastMid;
    for (int i = 0; i < kSubBlock; ++i) {
      const double d = block[i] - before;
      plain += static_cast<double>(block[i]) * block[i];
      rising += d * d;
      before = block[i];
    }
    lastMid = std::isfinite(before) ? before : 0.0f;
    // A non-finite sample must not poison the reference for the rest of the track.
    if (!std::isfinite(plain) || !std::isfinite(rising)) plain = rising = 0.0;
    energyHistory[2 * energyAt] = plain;
    energyHistory[2 * energyAt + 1] = rising;
    energyAt = (energyAt + 1) % kRing;
    detected += kSubBlock;
    double judged[2] = {0, 0}, reference[2] = {0, 0};
    for (int back = 0; back < kRing; ++back) {
      const int at = ((energyAt - 1 - back) % kRing + kRing) % kRing;
      double* sum = back < kJudged ? judged : reference;
      sum[0] += energyHistory[2 * at];
      sum[1] += energyHistory[2 * at + 1];
    }
    const double scale = static_cast<double>(kJudged) / kHistory;
    const bool onset = judged[0] > kOnsetRise * reference[0] * scale + kOnsetFloor ||
                       judged[1] > kOnsetRise * reference[1] * scale + kOnsetFloor / 10;
    const int64_t from = std::max(inputBase + 1, detected - kJudged * kSubBlock);
    if (!onset || from - lastOnset < kRefractory || onsetCount == kOnsetRing) continue;
    // The onset is the first frame whose rise reaches a quarter of the steepest one.
    float steepest = 0;
    for (int64_t n = from; n < detected; ++n) {
      steepest = std::max(steepest, std::fabs(mid[n - inputBase] - mid[n - 1 - inputBase]));
    }
    int64_t first = from;
    while (first + 1 < detected && std::fabs(mid[first - inputBase] - mid[first - 1 - inputBase]) < 0.25f * steepest) {
      ++first;
    }
    lastOnset = first;
    onsets[(onsetHead + onsetCount) % kOnsetRing] = lastOnset;
    ++onsetCount;
  }
}

int StretchKit::ProcessData(const float* const* data, int frames) {
  // Real input: ratios set from now on apply from here, not from the anchor.
  preFilled = false;
  return appendInput(data, frames);
}

int StretchKit::appendInput(const float* const* data, int frames) {
  if (data == nullptr || data[0] == nullptr || data[1] == nullptr || frames < 0 || frames > kBlock) return 1;
  if (inputCount + frames > kInputCapacity) compactInput();
  if (inputCount + frames > kInputCapacity) return 2;
  for (int c = 0; c < 2; ++c) std::memcpy(input[c].data() + inputCount, data[c], frames * sizeof(float));
  for (int i = 0; i < frames; ++i) mid[inputCount + i] = 0.5f * (data[0][i] + data[1][i]);
  inputCount += frames;
  detectOnsets();
  return 0;
}

bool StretchKit::stepReady(double analysisAt, int64_t previousAt) const {
  // The lead alone is not worth a step: nothing comes before the first input.
  if (inputEnd() == kLead && inputBase == 0) return false;
  const int64_t position = static_cast<int64_t>(std::llround(analysisAt));
  // The detector must have seen every frame a segment could take.
  const int64_t needed = std::max(position + reach + window, previousAt + hop + window) + kSubBlock;
  return needed <= inputEnd();
}

int StretchKit::GetNumOfProcessCalls() const {
  // Counted on a copy of the positions and ratios, as the steps would advance them.
  double s = stretch, p = pitch;
  int due = 0;
  int calls = 0;
  double a = analysis;
  int64_t prev = previous;
  int64_t pendingEstimate = pendingFrames;
  while (calls < 1000) {
    const int64_t worst = static_cast<int64_t>(std::ceil(hop / p)) + 64;
    if (!stepReady(a, prev) || pendingEstimate + worst > pendingCapacity) break;
    prev = static_cast<int64_t>(std::llround(a)) + reach;  // the furthest the chosen segment can lie
    a = advanceCentre(a + window / 2.0, s, p, due) - window / 2.0;
    pendingEstimate += worst;
    ++calls;
  }
  return calls;
}

int64_t StretchKit::bestOffset(int64_t position) const {
  if (previous < 0) return 0;
  const int overlapLength = window - hop;
  const float* templ = mid.data() + (previous + hop - inputBase);
  auto score = [&](int64_t k, int stride) {
    const float* candidate = mid.data() + (position + k - inputBase);
    double dot = 0, energy = 1e-9;
    for (int i = 0; i < overlapLength; i += stride) {
      dot += static_cast<double>(templ[i]) * candidate[i];
      energy += static_cast<double>(candidate[i]) * candidate[i];
    }
    return dot / std::sqrt(energy);
  };
  const int64_t low = std::max<int64_t>(-search, inputBase - position);
  const int64_t high = search;
  // Candidates in order of distance from zero, and only a better score
  // moves the choice: where every candidate scores alike (silence), the
  // segment stays where the ratios put it.
  int64_t best = std::clamp<int64_t>(0, low, high);
  double bestScore = -1e300;
  auto consider = [&](int64_t k, int stride) {
    if (k < low || k > high) return;
    const double s = score(k, stride);
    if (s > bestScore) {
      bestScore = s;
      best = k;
    }
  };
  for (int64_t d = 0; d <= search; d += step) {
    consider(d, kCoarseStride);
    if (d > 0) consider(-d, kCoarseStride);
  }
  const int64_t centre = best;
  bestScore = -1e300;
  for (int64_t d = 0; d < step; ++d) {
    consider(centre + d, 1);
    if (d > 0) consider(centre - d, 1);
  }
  return best;
}

int64_t StretchKit::chooseSegment(int64_t position, int& lockIndex) {
  lockIndex = -1;
  const int64_t lowest = inputBase;
  const int64_t highest = inputEnd() - window - kSubBlock;
  // Where the ratios put an input frame: the segment's centre maps to the
  // output window's centre, and frames around it at the ratio.
  const double rw = stretch * pitch;
  const double inCentre = analysis + window / 2.0;
  const double outCentre = synthesis + window / 2.0;
  while (onsetCount > 0) {
    const int64_t onset = onsets[onsetHead];
    const double target = outCentre + (onset - inCentre) * rw;
    if (target >= outCentre + hop / 2.0) break;  // a later step places it
    onsetHead = (onsetHead + 1) % kOnsetRing;
    --onsetCount;
    if (target < outCentre - hop / 2.0) continue;  // passed while the ratios jumped
    const int64_t at = static_cast<int64_t>(std::llround(target)) - synthesis;
    const int64_t chosen = std::clamp(onset - at, std::max(lowest, position - reach), std::min(highest, position + reach));
    lockIndex = static_cast<int>(onset - chosen) - kGuard;
    continueLocked = true;
    return chosen;
  }
  if (continueLocked && previous >= 0) {
    // The segment after a placed onset continues it, so its decay comes out
    // whole instead of as a second copy.
    continueLocked = false;
    return std::clamp(previous + hop, lowest, highest);
  }
  return std::clamp(position + bestOffset(position), lowest, highest);
}

void StretchKit::weighSegment(int64_t chosen, int lockIndex) {
  std::copy(hann.begin(), hann.end(), weights.begin());
  std::fill(fadeOut.begin(), fadeOut.begin() + (window - hop), 1.0f);
  const int half = window - hop;
  if (lockIndex >= 0 && lockIndex < half) {
    // From just before the onset this segment alone makes the output.
    const int from = std::max(0, lockIndex - kFade);
    for (int i = from; i < half; ++i) {
      const float b = i >= lockIndex ? 1.0f : static_cast<float>(i - from + 1) / (lockIndex - from + 1);
      weights[i] = hann[i] + b * (1.0f - hann[i]);
      fadeOut[i] = 1.0f - b;
    }
  }
  if (onsetCount > 0) {
    // No segment carries an onset ahead of the step that places it.
    const int64_t cut = onsets[onsetHead] - kGuard - chosen;
    if (cut < window) {
      const int64_t from = std::max<int64_t>(0, cut - kFade);
      for (int64_t i = from; i < window; ++i) {
        const float keep = i >= cut ? 0.0f : static_cast<float>(cut - i) / (cut - from + 1);
        weights[i] *= keep;
      }
    }
  }
}

int StretchKit::resampleHop() {
  float* out = pending.data() + 2 * pendingFrames;
  if (!resampling) {
    if (pitch == 1.0) {
      std::memcpy(out, hopInterleaved.data(), 2 * hop * sizeof(float));
      std::memcpy(scratch.data(), hopInterleaved.data(), 2 * hop * sizeof(float));
      pendingFrames += hop;
      return 0;
    }
    // The pitch leaves 1 for the first time: the resampler takes over at
    // this hop, with the last hop that passed through as its left context.
    resampler.start(scratch.data(), hop, synthesis - hop);
    resampling = true;
  }
  pendingFrames += resampler.push(hopInterleaved.data(), hop, out, pendingCapacity - pendingFrames);
  return 0;
}

int StretchKit::ProcessData() {
  if (!stepReady(analysis, previous)) return 1;
  if (pendingFrames + static_cast<int64_t>(std::ceil(hop / pitch)) + 64 > pendingCapacity) return 1;
  const int64_t position = static_cast<int64_t>(std::llround(analysis));
  // Where the segment's centre lies in the input and in the output before the resampler.
  const double inCentre = analysis + window / 2.0;
  const double outCentre = static_cast<double>(synthesis) + window / 2.0;
  int lockIndex = -1;
  const int64_t chosen = chooseSegment(position, lockIndex);
  weighSegment(chosen, lockIndex);
  const int half = window - hop;
  for (int c = 0; c < 2; ++c) {
    const float* source = input[c].data() + (chosen - inputBase);
    float* acc = overlap[c].data();
    for (int i = 0; i < half; ++i) acc[i] = acc[i] * fadeOut[i] + weights[i] * source[i];
    for (int i = half; i < window; ++i) acc[i] += weights[i] * source[i];
    for (int i = 0; i < hop; ++i) hopInterleaved[2 * i + c] = acc[i];
    std::memmove(acc, acc + hop, (window - hop) * sizeof(float));
    std::fill(acc + (window - hop), acc + window, 0.0f);
  }
  previous = chosen;
  synthesis += hop;
  // The hop just made came from input before any change now due.
  const int status = resampleHop();
  double s = stretch, p = pitch;
  int due = 0;
  analysis = advanceCentre(analysis + window / 2.0, s, p, due) - window / 2.0;
  if (due > 0) {
    // Each pitch goes to the resampler from the frame where the analysis
    // crossed its change, not from the next hop: a hop's worth of output at
    // the wrong pitch is a few milliseconds gained or lost at every change.
    double centre = inCentre;
    double owed = hop;
    double cs = stretch, cp = pitch;
    for (int k = 0; k < due; ++k) {
      const RatioChange& change = changes[(changeHead + k) % kChangeRing];
      const double part = std::max(0.0, change.at - centre);
      owed -= part * cs * cp;
      centre += part;
      cs = change.stretch;
      cp = change.pitch;
      resampler.setPitchAt(outCentre + (hop - owed), cp);
    }
    changeHead = (changeHead + due) % kChangeRing;
    changeCount -= due;
    stretch = s;
    pitch = p;
  }
  return status;
}

int StretchKit::takeOutput(float* const* output, int64_t limit) {
  const int64_t n = std::min<int64_t>({pendingFrames, limit, kMaxOut});
  for (int64_t i = 0; i < n; ++i) {
    output[0][i] = pending[2 * i];
    output[1][i] = pending[2 * i + 1];
  }
  std::memmove(pending.data(), pending.data() + 2 * n, 2 * (pendingFrames - n) * sizeof(float));
  pendingFrames -= n;
  return static_cast<int>(n);
}

int StretchKit::GetProcessedData(float* const* output) {
  if (output == nullptr || output[0] == nullptr || output[1] == nullptr) return 0;
  return takeOutput(output, kMaxOut);
}

int StretchKit::PreFillData(const float* const* data, int frames, float* const* output) {
  if (data == nullptr || data[0] == nullptr || data[1] == nullptr || frames < 0) return 0;
  if (output == nullptr || output[0] == nullptr || output[1] == nullptr) return 0;
  float one = 1.0f;
  SetStretchPitchQFactor(1.0f, one, true);
  // Kept whole until the anchor: the analysis may move back into it.
  preFilled = true;
  int done = 0;
  while (done < frames) {
    const int block = std::min(kBlock, frames - done);
    const float* part[2] = {data[0] + done, data[1] + done};
    if (appendInput(part, block) != 0) break;
    done += block;
    for (int n = GetNumOfProcessCalls(); n > 0; --n) {
      if (ProcessData() != 0) break;
    }
  }
  anchorInput = inputEnd();
  return takeOutput(output, frames);
}

}  // namespace lentamo_kit
