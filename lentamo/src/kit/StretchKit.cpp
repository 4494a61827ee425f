#include "StretchKit.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace lentamo_kit {

namespace {
constexpr int64_t kInputCapacity = 1 << 16;
constexpr int kMaxOut = 4096;
constexpr double kMinRatio = 0.25;
constexpr double kMaxRatio = 4.0;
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
    kit->step = version == kStretchKitEfficient ? 4 : 2;
    for (auto& channel : kit->input) channel.assign(kInputCapacity, 0.0f);
    kit->mid.assign(kInputCapacity, 0.0f);
    kit->hann.resize(kit->window);
    for (int i = 0; i < kit->window; ++i) {
      kit->hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kit->window));
    }
    for (auto& channel : kit->overlap) channel.assign(kit->window, 0.0f);
    kit->hopInterleaved.assign(2 * kit->hop, 0.0f);
    kit->pendingCapacity = 8 * kMaxOut;
    kit->pending.assign(2 * kit->pendingCapacity, 0.0f);
  } catch (const std::bad_alloc&) {
    delete kit;
    return 2;
  }
  int error = 0;
  kit->resampler = src_new(SRC_SINC_FASTEST, 2, &error);
  if (kit->resampler == nullptr) {
    delete kit;
    return 3;
  }
  // The first window's rising half lands on zeros before the input: these
  // are the initial unused output frames.
  kit->inputCount = kit->hop;
  instance = kit;
  return 0;
}

void StretchKit::DestroyInstance(StretchKit* instance) { delete instance; }

StretchKit::~StretchKit() {
  if (resampler != nullptr) src_delete(resampler);
}

int StretchKit::GetNumOfInitialUnusedFrames() const { return hop; }
int StretchKit::GetMaxFramesNeeded() const { return kMaxOut; }
int StretchKit::GetPreFramesNeeded() const { return 2 * window; }

int StretchKit::SetStretchPitchQFactor(float newStretch, float& newPitch, bool) {
  stretch = std::clamp(std::isfinite(newStretch) ? static_cast<double>(newStretch) : 1.0, kMinRatio, kMaxRatio);
  pitch = std::clamp(std::isfinite(newPitch) ? static_cast<double>(newPitch) : 1.0, kMinRatio, kMaxRatio);
  newPitch = static_cast<float>(pitch);
  // A step, not a ramp: the converter would otherwise glide to the new ratio
  // over all the output room it is given, stretching the audio meanwhile.
  if (resampler != nullptr) src_set_ratio(resampler, 1.0 / pitch);
  return 0;
}

void StretchKit::compactInput() {
  // Keep what the next search and the next template can still reach.
  int64_t keep = static_cast<int64_t>(std::floor(analysis)) - search;
  if (previous >= 0) keep = std::min(keep, previous + hop);
  keep = std::clamp<int64_t>(keep, inputBase, inputBase + inputCount);
  const int64_t drop = keep - inputBase;
  if (drop <= 0) return;
  const int64_t rest = inputCount - drop;
  for (auto& channel : input) std::memmove(channel.data(), channel.data() + drop, rest * sizeof(float));
  std::memmove(mid.data(), mid.data() + drop, rest * sizeof(float));
  inputBase = keep;
  inputCount = rest;
}

int StretchKit::ProcessData(const float* const* data, int frames) {
  if (data == nullptr || data[0] == nullptr || data[1] == nullptr || frames < 0 || frames > kBlock) return 1;
  if (inputCount + frames > kInputCapacity) compactInput();
  if (inputCount + frames > kInputCapacity) return 2;
  for (int c = 0; c < 2; ++c) std::memcpy(input[c].data() + inputCount, data[c], frames * sizeof(float));
  for (int i = 0; i < frames; ++i) mid[inputCount + i] = 0.5f * (data[0][i] + data[1][i]);
  inputCount += frames;
  return 0;
}

bool StretchKit::hopReady() const {
  const int64_t position = static_cast<int64_t>(std::llround(analysis));
  const int64_t needed = std::max(position + search + window, previous + hop + window);
  if (needed > inputBase + inputCount) return false;
  // The resampled hop must fit the pending output.
  const int64_t worst = static_cast<int64_t>(std::ceil(hop / pitch)) + 64;
  return pendingFrames + worst <= pendingCapacity;
}

int StretchKit::GetNumOfProcessCalls() const {
  // Counted on a copy of the positions, as the steps would advance them.
  const double ha = hop / (stretch * pitch);
  int calls = 0;
  double a = analysis;
  int64_t prev = previous;
  int64_t pendingEstimate = pendingFrames;
  const int64_t worst = static_cast<int64_t>(std::ceil(hop / pitch)) + 64;
  while (calls < 1000) {
    const int64_t position = static_cast<int64_t>(std::llround(a));
    const int64_t needed = std::max(position + search + window, prev + hop + window);
    if (needed > inputBase + inputCount || pendingEstimate + worst > pendingCapacity) break;
    prev = position + search;  // the furthest the chosen frame can lie
    a += ha;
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
  int64_t best = std::clamp<int64_t>(0, low, high);
  double bestScore = -1e300;
  for (int64_t k = low; k <= high; k += step) {
    const double s = score(k, 4);
    if (s > bestScore) {
      bestScore = s;
      best = k;
    }
  }
  const int64_t centre = best;
  bestScore = -1e300;
  for (int64_t k = std::max(low, centre - step); k <= std::min(high, centre + step); ++k) {
    const double s = score(k, 1);
    if (s > bestScore) {
      bestScore = s;
      best = k;
    }
  }
  return best;
}

int StretchKit::ProcessData() {
  if (!hopReady()) return 1;
  const int64_t position = static_cast<int64_t>(std::llround(analysis));
  const int64_t chosen = position + bestOffset(position);
  for (int c = 0; c < 2; ++c) {
    const float* source = input[c].data() + (chosen - inputBase);
    float* acc = overlap[c].data();
    for (int i = 0; i < window; ++i) acc[i] += hann[i] * source[i];
    for (int i = 0; i < hop; ++i) hopInterleaved[2 * i + c] = acc[i];
    std::memmove(acc, acc + hop, (window - hop) * sizeof(float));
    std::fill(acc + (window - hop), acc + window, 0.0f);
  }
  previous = chosen;
  analysis += hop / (stretch * pitch);

  SRC_DATA data{};
  data.data_in = hopInterleaved.data();
  data.input_frames = hop;
  data.data_out = pending.data() + 2 * pendingFrames;
  data.output_frames = std::min<int64_t>(pendingCapacity - pendingFrames, std::ceil(hop / pitch) + 64);
  data.src_ratio = 1.0 / pitch;
  data.end_of_input = 0;
  // The converter may hold back a few frames; it takes the whole hop, since
  // the room checked in hopReady covers its output.
  while (data.input_frames > 0) {
    if (src_process(resampler, &data) != 0) return 3;
    pendingFrames += data.output_frames_gen;
    if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    data.data_in += 2 * data.input_frames_used;
    data.input_frames -= data.input_frames_used;
    data.data_out = pending.data() + 2 * pendingFrames;
    data.output_frames = std::min<int64_t>(pendingCapacity - pendingFrames, std::ceil(hop / pitch) + 64);
  }
  compactInput();
  return 0;
}

int StretchKit::GetProcessedData(float* const* output) {
  if (output == nullptr || output[0] == nullptr || output[1] == nullptr) return 0;
  const int64_t n = std::min<int64_t>(pendingFrames, kMaxOut);
  for (int64_t i = 0; i < n; ++i) {
    output[0][i] = pending[2 * i];
    output[1][i] = pending[2 * i + 1];
  }
  std::memmove(pending.data(), pending.data() + 2 * n, 2 * (pendingFrames - n) * sizeof(float));
  pendingFrames -= n;
  return static_cast<int>(n);
}

int StretchKit::PreFillData(const float* const* data, int frames, float* const* output) {
  if (data == nullptr || data[0] == nullptr || data[1] == nullptr || frames < 0) return 0;
  int done = 0;
  while (done < frames) {
    const int block = std::min(kBlock, frames - done);
    const float* part[2] = {data[0] + done, data[1] + done};
    if (ProcessData(part, block) != 0) break;
    done += block;
    for (int n = GetNumOfProcessCalls(); n > 0; --n) {
      if (ProcessData() != 0) break;
    }
  }
  return GetProcessedData(output);
}

}  // namespace lentamo_kit
