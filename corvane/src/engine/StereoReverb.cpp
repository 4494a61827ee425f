#include "StereoReverb.h"

#include <algorithm>
#include <cstring>

#include "WideVectors.h"

// Every product and sum here is rounded on its own, as the framework's
// reverb rounds them: this file is built without contraction into fused
// multiply-adds (CMakeLists.txt), and the AVX2 kernel is built for AVX2
// alone, which has none.

namespace {

using Combs = std::array<std::array<StereoReverb::Comb, StereoReverb::numCombs>, StereoReverb::numChannels>;
using AllPasses = std::array<std::array<StereoReverb::Line, StereoReverb::numAllPasses>, StereoReverb::numChannels>;

// Vectors of four and eight floats: so many samples of one filter, or one
// sample of so many combs. The AVX2 kernel works on eight, the plain one on
// four (what SSE2 holds). The helpers below are always inlined, so no call
// passes one across the plain x86-64 calling convention that GCC warns
// about (the warning is off to the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"
using Vec4 = float __attribute__((vector_size(16)));
using Vec8 = float __attribute__((vector_size(32)));

template <typename V>
constexpr int widthOf = static_cast<int>(sizeof(V) / sizeof(float));
static_assert(StereoReverb::numCombs % widthOf<Vec8> == 0 && StereoReverb::maxRun % widthOf<Vec8> == 0);

// The same at any float's alignment, for loads and stores: typed moves, which
// GCC keeps whole (a memcpy of one it may split into halves that a later
// whole load cannot take from the store queue).
template <typename V>
struct Unaligned;
template <>
struct Unaligned<Vec4> {
  using type = float __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct Unaligned<Vec8> {
  using type = float __attribute__((vector_size(32), aligned(4), may_alias));
};

template <typename V>
[[gnu::always_inline]] inline void load(const float* p, V& v) {
  v = *reinterpret_cast<const typename Unaligned<V>::type*>(p);
}
template <typename V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  *reinterpret_cast<typename Unaligned<V>::type*>(p) = v;
}
[[gnu::always_inline]] inline void load(const float* p, float& v) { v = *p; }
[[gnu::always_inline]] inline void store(float* p, float v) { *p = v; }

// The framework's denormal guard: two roundings, which also round small
// values to steps of 2^-27.
template <typename T>
[[gnu::always_inline]] inline T undenormalise(const T& value) {
  T x = value;
  x += 0.1f;
  x -= 0.1f;
  return x;
}

// Names the type that op works on, a vector of samples or one.
template <typename T>
struct Samples {
  using type = T;
};

// Calls op(k, Samples<V>) for each whole vector of samples from k, then
// op(k, Samples<float>) for each one left.
template <typename V, typename Op>
[[gnu::always_inline]] inline void acrossTime(int samples, Op&& op) {
  int k = 0;
  for (; k + widthOf<V> <= samples; k += widthOf<V>) op(k, Samples<V>{});
  for (; k < samples; ++k) op(k, Samples<float>{});
}

template <int... I, typename V>
[[gnu::always_inline]] inline V pick(const V& a, const V& b) {
  return __builtin_shufflevector(a, b, I...);
}

// Rows become columns, in place.
[[gnu::always_inline]] inline void transpose(Vec8* m) {
  Vec8 t[8], u[8];
  for (int r = 0; r < 8; r += 2) {
    t[r] = pick<0, 8, 1, 9, 4, 12, 5, 13>(m[r], m[r + 1]);
    t[r + 1] = pick<2, 10, 3, 11, 6, 14, 7, 15>(m[r], m[r + 1]);
  }
  for (int r = 0; r < 8; r += 4) {
    u[r] = pick<0, 1, 8, 9, 4, 5, 12, 13>(t[r], t[r + 2]);
    u[r + 1] = pick<2, 3, 10, 11, 6, 7, 14, 15>(t[r], t[r + 2]);
    u[r + 2] = pick<0, 1, 8, 9, 4, 5, 12, 13>(t[r + 1], t[r + 3]);
    u[r + 3] = pick<2, 3, 10, 11, 6, 7, 14, 15>(t[r + 1], t[r + 3]);
  }
  for (int r = 0; r < 4; ++r) {
    m[r] = pick<0, 1, 2, 3, 8, 9, 10, 11>(u[r], u[r + 4]);
    m[r + 4] = pick<4, 5, 6, 7, 12, 13, 14, 15>(u[r], u[r + 4]);
  }
}

[[gnu::always_inline]] inline void transpose(Vec4* m) {
  const Vec4 t0 = pick<0, 4, 1, 5>(m[0], m[1]), t1 = pick<2, 6, 3, 7>(m[0], m[1]);
  const Vec4 t2 = pick<0, 4, 1, 5>(m[2], m[3]), t3 = pick<2, 6, 3, 7>(m[2], m[3]);
  m[0] = pick<0, 1, 4, 5>(t0, t2);
  m[1] = pick<2, 3, 6, 7>(t0, t2);
  m[2] = pick<0, 1, 4, 5>(t1, t3);
  m[3] = pick<2, 3, 6, 7>(t1, t3);
}

// A run's stretch of a line, read and then written; each line holds a copy
// of its first `mirrored` samples after its end, so that a run's stretch is
// always contiguous.
[[gnu::always_inline]] inline float* stretchOf(StereoReverb::Line& line) {
  return line.samples.data() + line.index;
}

// After a run of `samples` written into the stretch: what went past the end
// (into the copy, which is thus up to date there) moves to the start, what
// went into the ring's first `mirrored` samples is copied after the end, and
// the line moves on.
void advance(StereoReverb::Line& line, int samples, int mirrored) {
  float* const ring = line.samples.data();
  const int end = line.index + samples;
  if (end > line.size) std::memcpy(ring, ring + line.size, sizeof(float) * static_cast<size_t>(end - line.size));
  if (line.index < mirrored) {
    const int copied = std::min({end, line.size, mirrored}) - line.index;
    std::memcpy(ring + line.size + line.index, ring + line.index, sizeof(float) * static_cast<size_t>(copied));
  }
  line.index = end >= line.size ? end - line.size : end;
}

// Writes the first `count` samples of `from`, out of line: the short last
// vector of a run that is no whole number of them.
[[gnu::noinline]] void writeShort(float* to, int count, const float* from) {
  for (int t = 0; t < count; ++t) to[t] = from[t];
}

// One run of the reverb on left and right, the run's ramps already in `run`.
template <typename V>
[[gnu::always_inline]] inline void processRun(Combs& combs, AllPasses& allPasses, StereoReverb::Run& run, float* left,
                                              float* right, int samples, float gain, int mirrored) {
  constexpr int width = widthOf<V>;
  constexpr int numCombs = StereoReverb::numCombs;
  constexpr int numChannels = StereoReverb::numChannels;
  acrossTime<V>(samples, [&](int k, auto group) __attribute__((always_inline)) {
    using T = typename decltype(group)::type;
    T l, r, d;
    load(left + k, l);
    load(right + k, r);
    store(run.input + k, (l + r) * gain);
    load(run.damp.values + k, d);
    store(run.keep + k, 1.0f - d);
  });

  // A group is `width` samples. Its comb outputs are what the combs' buffers
  // hold: summed across time (comb 0 first, as each sample sums them) and set
  // side by side for the damping, `width` combs to a vector. (A short last
  // group reads on into the lines' spare room; those lanes are not used.)
  float* stretches[numChannels][numCombs];
  for (int c = 0; c < numChannels; ++c)
    for (int j = 0; j < numCombs; ++j) stretches[c][j] = stretchOf(combs[c][j]);
  const auto readCombsOf = [&](int k, int c) __attribute__((always_inline)) {
    V outputs[numCombs];
#pragma GCC unroll 8
    for (int j = 0; j < numCombs; ++j) load(stretches[c][j] + k, outputs[j]);
    V sum = V{} + outputs[0];
#pragma GCC unroll 8
    for (int j = 1; j < numCombs; ++j) sum += outputs[j];
    store(run.wet[c] + k, sum);
#pragma GCC unroll 2
    for (int first = 0; first < numCombs; first += width) {
      V* const square = outputs + first;
      transpose(square);
#pragma GCC unroll 8
      for (int t = 0; t < width; ++t) store(run.lanes[c][k + t] + first, square[t]);
    }
  };
  const auto readCombs = [&](int k) __attribute__((always_inline)) {
    for (int c = 0; c < numChannels; ++c) readCombsOf(k, c);
  };

  // The damping state, sample after sample, all combs at once; each comb's
  // output is replaced by what it writes back.
  constexpr int chains = numChannels * numCombs / width;
  V last[chains];
  for (int v = 0; v < chains; ++v)
    for (int t = 0; t < width; ++t) last[v][t] = combs[v * width / numCombs][(v * width) % numCombs + t].last;
  const auto dampSample = [&](int k) __attribute__((always_inline)) {
    const float input = run.input[k], damp = run.damp.values[k], keep = run.keep[k], feedback = run.feedback.values[k];
#pragma GCC unroll 4
    for (int v = 0; v < chains; ++v) {
      float* const lanes = run.lanes[v * width / numCombs][k] + (v * width) % numCombs;
      V out;
      load(lanes, out);
      last[v] = undenormalise(out * keep + last[v] * damp);
      store(lanes, undenormalise(input + last[v] * feedback));
    }
  };

  const auto writeCombsOf = [&](int k, int count, int c) __attribute__((always_inline)) {
#pragma GCC unroll 2
    for (int first = 0; first < numCombs; first += width) {
      V square[width];
#pragma GCC unroll 8
      for (int t = 0; t < width; ++t) load(run.lanes[c][k + t] + first, square[t]);
      transpose(square);
      for (int j = 0; j < width; ++j) {
        float* const to = stretches[c][first + j] + k;
        if (count == width) {
          store(to, square[j]);
        } else {
          alignas(32) float written[width];
          store(written, square[j]);
          writeShort(to, count, written);
        }
      }
    }
  };
  const auto writeCombs = [&](int k, int count) __attribute__((always_inline)) {
    for (int c = 0; c < numChannels; ++c) writeCombsOf(k, count, c);
  };

  // The all-passes in series, then the mix.
  float* passes[numChannels][StereoReverb::numAllPasses];
  for (int c = 0; c < numChannels; ++c)
    for (int j = 0; j < StereoReverb::numAllPasses; ++j) passes[c][j] = stretchOf(allPasses[c][j]);
  const auto finish = [&](int from, int count) __attribute__((always_inline)) {
    acrossTime<V>(count, [&](int i, auto group) __attribute__((always_inline)) {
      using T = typename decltype(group)::type;
      const int k = from + i;
      T wet[numChannels];
      for (int c = 0; c < numChannels; ++c) {
        load(run.wet[c] + k, wet[c]);
        for (int j = 0; j < StereoReverb::numAllPasses; ++j) {
          T held;
          load(passes[c][j] + k, held);
          store(passes[c][j] + k, undenormalise(wet[c] + held * 0.5f));
          wet[c] = held - wet[c];
        }
      }
      T l, r, dry, wet1, wet2;
      load(left + k, l);
      load(right + k, r);
      load(run.dry.values + k, dry);
      load(run.wet1.values + k, wet1);
      load(run.wet2.values + k, wet2);
      store(left + k, wet[0] * wet1 + wet[1] * wet2 + l * dry);
      store(right + k, wet[1] * wet1 + wet[0] * wet2 + r * dry);
    });
  };

  // Only the damping chain runs from group to group; around it, a group's
  // comb outputs are read one group ahead, its comb inputs written back and
  // its all-passes and mix run one group behind. That work is spread between
  // the chain's steps, so that the processor has it at hand while the chain
  // waits. (No two of them touch the same samples: a run is shorter than
  // every buffer.)
  readCombs(0);
  for (int k = 0; k < samples; k += width) {
    const int count = std::min(width, samples - k);
    if (count == width && k > 0 && k + width < samples) {
      // Four side jobs spread over the steps: reading each channel's next
      // group, then writing back each channel's last one.
      const auto step = [&](int t) __attribute__((always_inline)) { dampSample(k + t); };
      const auto side = [&](int job) __attribute__((always_inline)) {
        if (job < numChannels) {
          readCombsOf(k + width, job);
        } else {
          writeCombsOf(k - width, width, job - numChannels);
        }
      };
      static_assert(width == 8 || width == 4);
      if constexpr (width == 8) {
        step(0), side(0), step(1), step(2), side(1), step(3), step(4), side(2), step(5), step(6), side(3), step(7);
      } else {
        step(0), side(0), step(1), side(1), step(2), side(2), step(3), side(3);
      }
    } else {
      if (k + width < samples) readCombs(k + width);
      for (int t = 0; t < count; ++t) dampSample(k + t);
      if (k > 0) writeCombs(k - width, width);
    }
    finish(k, count);
  }
  const int lastGroup = (samples - 1) / width * width;
  writeCombs(lastGroup, samples - lastGroup);

  for (int v = 0; v < chains; ++v)
    for (int t = 0; t < width; ++t) combs[v * width / numCombs][(v * width) % numCombs + t].last = last[v][t];
  for (int c = 0; c < numChannels; ++c) {
    for (auto& comb : combs[c]) advance(comb, samples, mirrored);
    for (auto& allPass : allPasses[c]) advance(allPass, samples, mirrored);
  }
}

[[gnu::target("avx2")]] void processRunAvx2(Combs& combs, AllPasses& allPasses, StereoReverb::Run& run, float* left,
                                            float* right, int samples, float gain, int mirrored) {
  processRun<Vec8>(combs, allPasses, run, left, right, samples, gain, mirrored);
}

void processRunPlain(Combs& combs, AllPasses& allPasses, StereoReverb::Run& run, float* left, float* right,
                     int samples, float gain, int mirrored) {
  processRun<Vec4>(combs, allPasses, run, left, right, samples, gain, mirrored);
}

// The run's values of a ramp, as many getNextValue calls would give them.
// A settled ramp fills the whole array once; while it stays at that value
// (to the bit: the sign of a zero gain can show) the array is left as it is.
void fillRamp(juce::SmoothedValue<float>& ramp, StereoReverb::RampValues& held, int samples) noexcept {
  float* const values = held.values;
  if (!ramp.isSmoothing()) {
    const float target = ramp.getTargetValue();
    std::uint32_t bits;
    std::memcpy(&bits, &target, sizeof bits);
    if (held.settled && held.settledBits == bits) return;
    std::fill(values, values + StereoReverb::maxRun, target);
    held.settled = true;
    held.settledBits = bits;
    return;
  }
  held.settled = false;
  int k = 0;
  for (; k < samples && ramp.isSmoothing(); ++k) values[k] = ramp.getNextValue();
  std::fill(values + k, values + samples, ramp.getTargetValue());
}

bool isFrozen(float freezeMode) noexcept { return freezeMode >= 0.5f; }

// As the framework sizes its filters: a new size starts at the beginning.
void resize(StereoReverb::Line& line, int size) {
  if (size != line.size) {
    line.samples.assign(static_cast<size_t>(size + StereoReverb::maxRun), 0.0f);
    line.size = size;
    line.index = 0;
  }
}

}  // namespace

StereoReverb::Kernel StereoReverb::fastestKernel() noexcept {
  return WideVectors::available ? Kernel::avx2 : Kernel::plain;
}

StereoReverb::StereoReverb(Kernel chosen)
    : kernel(chosen == Kernel::avx2 && fastestKernel() == Kernel::avx2 ? Kernel::avx2 : Kernel::plain) {
  setParameters(Parameters());
  setSampleRate(44100.0);
}

void StereoReverb::setParameters(const Parameters& newParameters) noexcept {
  const float wet = newParameters.wetLevel * 3.0f;
  dryGain.setTargetValue(newParameters.dryLevel * 2.0f);
  wetGain1.setTargetValue(0.5f * wet * (1.0f + newParameters.width));
  wetGain2.setTargetValue(0.5f * wet * (1.0f - newParameters.width));
  const bool frozen = isFrozen(newParameters.freezeMode);
  gain = frozen ? 0.0f : 0.015f;
  parameters = newParameters;
  damping.setTargetValue(frozen ? 0.0f : parameters.damping * 0.4f);
  feedback.setTargetValue(frozen ? 1.0f : parameters.roomSize * 0.28f + 0.7f);
}

void StereoReverb::setSampleRate(double sampleRate) {
  static constexpr int combTunings[numCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr int allPassTunings[numAllPasses] = {556, 441, 341, 225};
  static constexpr int stereoSpread = 23;
  // (Not a number counts as the lower bound.)
  const double rate = sampleRate >= 8000.0 ? std::min(sampleRate, 768000.0) : 8000.0;
  const int intRate = static_cast<int>(rate);
  const auto sizeAt = [intRate](int tuning) { return static_cast<int>(static_cast<long long>(intRate) * tuning / 44100); };
  longestRun = maxRun;
  for (int c = 0; c < numChannels; ++c) {
    for (int i = 0; i < numCombs; ++i) {
      resize(combs[c][i], sizeAt(combTunings[i] + c * stereoSpread));
      longestRun = std::min(longestRun, combs[c][i].size);
    }
    for (int i = 0; i < numAllPasses; ++i) {
      resize(allPasses[c][i], sizeAt(allPassTunings[i] + c * stereoSpread));
      longestRun = std::min(longestRun, allPasses[c][i].size);
    }
  }
  // Whole groups of eight where the buffers allow.
  if (longestRun > 8) longestRun -= longestRun % 8;
  reset();
  for (auto* ramp : {&damping, &feedback, &dryGain, &wetGain1, &wetGain2}) ramp->reset(rate, 0.01);
}

void StereoReverb::reset() noexcept {
  for (int c = 0; c < numChannels; ++c) {
    for (auto& comb : combs[c]) {
      std::fill(comb.samples.begin(), comb.samples.end(), 0.0f);
      comb.last = 0.0f;
    }
    for (auto& allPass : allPasses[c]) std::fill(allPass.samples.begin(), allPass.samples.end(), 0.0f);
  }
}

void StereoReverb::processStereo(float* left, float* right, int numSamples) noexcept {
  for (int done = 0; done < numSamples;) {
    const int samples = std::min(longestRun, numSamples - done);
    processRun(left + done, right + done, samples);
    done += samples;
  }
}

void StereoReverb::processRun(float* left, float* right, int samples) noexcept {
  fillRamp(damping, run.damp, samples);
  fillRamp(feedback, run.feedback, samples);
  fillRamp(dryGain, run.dry, samples);
  fillRamp(wetGain1, run.wet1, samples);
  fillRamp(wetGain2, run.wet2, samples);
  if (kernel == Kernel::avx2) {
    processRunAvx2(combs, allPasses, run, left, right, samples, gain, longestRun);
  } else {
    processRunPlain(combs, allPasses, run, left, right, samples, gain, longestRun);
  }
}
